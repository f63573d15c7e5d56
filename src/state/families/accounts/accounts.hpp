#pragma once
// An account's own settings: how it receives (the receive policy), whether it can spend (the
// spend lock), its delayed-send (Type-K) protection and tithe, and the kill of a pending
// delayed send. A setting that protects the account less never takes effect in the same breath
// as it is asked for.
//
// The only header of this family that other code includes; nothing of it is used outside yet.
