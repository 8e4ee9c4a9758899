// JSON forms of the records of both reader families, for rdrctl and its tests.
#pragma once

#include "json_common.h"
#include "json_finger.h"
#include "json_finger_users.h"
#include "json_hand.h"
