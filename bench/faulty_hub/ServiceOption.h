#pragma once
// The benchmarks that run the real service take `--service=PATH` to run another build of it (the one
// built beside them by default), so that two builds are compared by the same program in one run; they
// share their main. Given more than once (`--service=PATH_A --service=PATH_B`), every benchmark runs
// for each service in turn, and with `--rounds=N` the whole set N times (A, B, A, B, ...); the end of
// the output then shows each counter's median per service and its ratio to the first service's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "UsbMock.h"

namespace benchservice {

struct ServiceOptions {
    std::vector<std::filesystem::path> services;
    int rounds = 1;
};

// The services to run and the rounds; removes these options from the arguments before Google Benchmark
// reads them.
inline ServiceOptions takeServiceOptions(int& argc, char** argv) {
    ServiceOptions options;
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--service=", 10) == 0)
            options.services.emplace_back(argv[i] + 10);
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            options.rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (options.services.empty()) options.services.push_back(servicetest::ServiceProcess::builtExecutable());
    return options;
}

// The console's report, and each run's counters kept by benchmark and by service for the summary.
class ComparingReporter : public benchmark::ConsoleReporter {
public:
    size_t service = 0;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto& counters = _results[run.benchmark_name()];
            for (const auto& [name, counter] : run.counters) {
                auto& perService = counters[name];
                perService.resize(std::max(perService.size(), service + 1));
                perService[service].push_back(counter.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Each counter's median per service, and its ratio to the first service's median.
    void printSummary(size_t services) const {
        std::printf("\nMedians per service");
        for (size_t s = 0; s < services; ++s)
            std::printf("%s%c", s == 0 ? " (" : ", ", static_cast<char>('A' + s));
        std::printf("), and ratios to A:\n");
        for (const auto& [benchmarkName, counters] : _results) {
            std::printf("%s\n", benchmarkName.c_str());
            for (const auto& [counterName, perService] : counters) {
                std::printf("  %-26s", counterName.c_str());
                std::vector<double> medians;
                for (size_t s = 0; s < services; ++s) {
                    medians.push_back(s < perService.size() ? median(perService[s]) : 0);
                    std::printf(" %c=%-12.4g", static_cast<char>('A' + s), medians.back());
                }
                for (size_t s = 1; s < services; ++s)
                    if (medians[0] != 0)
                        std::printf(" %c/A=%-8.3f", static_cast<char>('A' + s), medians[s] / medians[0]);
                std::printf("\n");
            }
        }
        std::fflush(stdout);
    }

private:
    static double median(std::vector<double> values) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }

    std::map<std::string, std::map<std::string, std::vector<std::vector<double>>>> _results;
};

// The benchmarks' main: for each round and each service in turn, the service's path goes to `service`
// and Google Benchmark runs every benchmark; then the summary, when there is more than one run.
inline int runServiceBenchmarks(int argc, char** argv, std::filesystem::path& service) {
    // The faked USB devices need the testbed before the first libusb call.
    if (!helix::usbmock::mockEnvironmentOrSkip()) return 1;
    const ServiceOptions options = takeServiceOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    ComparingReporter reporter;
    for (size_t s = 0; s < options.services.size(); ++s)
        std::printf("service %c: %s\n", static_cast<char>('A' + s), options.services[s].c_str());
    for (int round = 1; round <= options.rounds; ++round) {
        for (size_t s = 0; s < options.services.size(); ++s) {
            std::printf("\n== round %d of %d, service %c\n", round, options.rounds,
                        static_cast<char>('A' + s));
            std::fflush(stdout);
            service = options.services[s];
            reporter.service = s;
            benchmark::RunSpecifiedBenchmarks(&reporter);
        }
    }
    if (options.rounds > 1 || options.services.size() > 1) reporter.printSummary(options.services.size());
    benchmark::Shutdown();
    return 0;
}

} // namespace benchservice
