// Filled in by the HTTP work.
#include "protocol/http.h"

#include <gtest/gtest.h>
