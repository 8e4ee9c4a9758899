// The whole public interface of RdrAccess in namespace Tarnwick::RdrAccess.
#pragma once

#include "rdraccess/errors.h"
#include "rdraccess/globals.h"
#include "rdraccess/payload.h"
#include "rdraccess/fcs.h"
#include "rdraccess/protocol_codes.h"
#include "rdraccess/status.h"
#include "rdraccess/event.h"
#include "rdraccess/traffic_log.h"
#include "rdraccess/wait_object.h"
#include "rdraccess/identifiers.h"
#include "rdraccess/validators.h"
#include "rdraccess/user.h"
#include "rdraccess/time.h"
#include "rdraccess/setup.h"
#include "rdraccess/datalog.h"
#include "rdraccess/reader_info.h"
