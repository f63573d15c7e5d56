#pragma once
// Transfer: velkins leave the sender and reach another account only as its receive policy
// allows: credited, offered, or delayed. A transfer moves value and writes nothing else of its
// own.
//
// The only header of this family that other code includes; nothing of it is used outside yet.
