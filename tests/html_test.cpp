#include "html.h"

#include <gtest/gtest.h>
