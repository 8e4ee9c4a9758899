// The text field helpers are public: include/rdraccess/text_field.h.
#pragma once

#include "rdraccess/text_field.h"
