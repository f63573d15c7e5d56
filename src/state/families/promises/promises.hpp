#pragma once
// Scheduled promises: the whole total leaves the funder at creation and is held by the promise
// row alone until its windows pay it out.
//
// The only header of this family that other code includes; nothing of it is used outside yet.
