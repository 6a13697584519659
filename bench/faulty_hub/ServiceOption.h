#pragma once
// The benchmarks that run the real service take `--service=PATH` to run another build of it (the one
// built beside them by default), so that two builds are compared by the same program in one run; they
// share their main.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>

#include "ServiceProcess.h"
#include "UsbMock.h"

namespace benchservice {

// The service to run; removes the option from the arguments before Google Benchmark reads them.
inline std::filesystem::path takeServiceOption(int& argc, char** argv) {
    std::filesystem::path service = servicetest::ServiceProcess::builtExecutable();
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--service=", 10) == 0)
            service = argv[i] + 10;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return service;
}

// The benchmarks' main: the service they run goes to `service`, then Google Benchmark runs them.
inline int runServiceBenchmarks(int argc, char** argv, std::filesystem::path& service) {
    // The faked USB devices need the testbed before the first libusb call.
    if (!helix::usbmock::mockEnvironmentOrSkip()) return 1;
    service = takeServiceOption(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace benchservice
