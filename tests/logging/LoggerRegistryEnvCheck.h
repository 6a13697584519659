#pragma once
// Included by one test file per SPDLOG_LEVEL setting, each run by CTest with that setting. The registry reads
// it once, when it is made, and applies it to the registered "default" logger alone; the per-file loggers
// stay at debug whatever it says.
#include "software-common/Logging/LoggerRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using Corvanta::Logging::createLogger;

namespace {

// A file-static logger, made before main as in every source file that logs.
std::shared_ptr<spdlog::logger> startupLogger = createLogger("main_unix");

void expectOnlyDefaultChanged(const char* setting, spdlog::level::level_enum defaultLevel) {
    const char* env = std::getenv("SPDLOG_LEVEL");
    ASSERT_NE(env, nullptr) << "run through CTest, which sets SPDLOG_LEVEL";
    ASSERT_EQ(std::string(env), setting);

    ASSERT_NE(spdlog::get("default"), nullptr);
    EXPECT_EQ(spdlog::get("default")->level(), defaultLevel);
    EXPECT_EQ(startupLogger->level(), spdlog::level::debug);
    EXPECT_EQ(createLogger("main_unix")->level(), spdlog::level::debug);
    EXPECT_EQ(createLogger("HelixManager")->level(), spdlog::level::debug);
    EXPECT_EQ(spdlog::get("main_unix"), nullptr);
}

} // namespace
