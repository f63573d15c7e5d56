#pragma once
// Relics: a relic leaves Live only together with its backing, and its entombed value leaves
// the minter exactly once and comes back out exactly once.
//
// The only header of this family that other code includes; nothing of it is used outside yet.
