// The whole public interface of RdrAccess in namespace Tarnwick::RdrAccess.
#pragma once

#include "rdraccess/errors.h"
#include "rdraccess/globals.h"
#include "rdraccess/payload.h"
#include "rdraccess/user.h"
