/*
 * Passes when a bare SPDLOG_LEVEL of trace sets only the default logger.
 */
#include "LoggerRegistryEnvCheck.h"

TEST(LoggerRegistryEnvTrace, ChangesOnlyTheDefaultLogger) {
    expectOnlyDefaultChanged("trace", spdlog::level::trace);
}
