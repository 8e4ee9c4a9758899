// Every JSON form of the records of both reader families: the files rdrctl
// reads and writes, for a host program that reads or writes them too
// (library RdrAccess::json, pkg-config rdraccess-json).
#pragma once

#include "rdraccess/json/json_cards.h"
#include "rdraccess/json/json_common.h"
#include "rdraccess/json/json_finger.h"
#include "rdraccess/json/json_finger_users.h"
#include "rdraccess/json/json_hand.h"
