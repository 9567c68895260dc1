// A launcher's bus for a test on a broker.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "shell/bus/nats_bus.h"

namespace testsupport {

// Connects a bus of fleet to the broker at url; nullptr (and a test failure) when it cannot.
inline std::unique_ptr<shell::bus::NatsBus> ConnectTestBus(
    const std::string& url, const std::string& fleet,
    core::Logger logger = core::Logger::Discard()) {
  auto bus = shell::bus::NatsBus::Connect({url, fleet}, std::move(logger));
  EXPECT_TRUE(bus.has_value()) << bus.error().Message();
  return bus ? std::move(*bus) : nullptr;
}

}  // namespace testsupport
