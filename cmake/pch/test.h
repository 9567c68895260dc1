// Added to the shared precompiled header for the test programs: GoogleTest and GoogleMock.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
