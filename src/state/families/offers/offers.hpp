#pragma once
// Receive-consent offers: value that has left its owner and waits for its recipient, in
// exactly one offer record until it is accepted, declined, awarded or lapses back.
//
// The only header of this family that other code includes; nothing of it is used outside yet.
