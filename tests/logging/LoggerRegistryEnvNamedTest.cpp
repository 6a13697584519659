/*
 * Passes when a per-name SPDLOG_LEVEL list sets only the default logger, to warn.
 */
#include "LoggerRegistryEnvCheck.h"

TEST(LoggerRegistryEnvNamed, ChangesOnlyTheDefaultLogger) {
    expectOnlyDefaultChanged("main_unix=trace,default=warn", spdlog::level::warn);
}
