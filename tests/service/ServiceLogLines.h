#pragma once
// The lines of the service's helixd.log as the end-to-end tests read them: one record per line
// ("[date time] [level] [logger:line] message"), a message that goes on over more lines counted with it.

#include "text_match/TextMatch.h"

#include <string>
#include <vector>

namespace servicetest {

// The second a line was written in, its logger, its message and its size in the file.
struct FileLogLine {
    std::string second;
    std::string logger;
    std::string message;
    size_t bytes = 0;
};

inline std::vector<FileLogLine> fileLogLines(const std::string& text) {
    std::vector<FileLogLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (const auto match =
                helix::textmatch::matchWhole(line, R"(\[([^\]]*)\] \[[^\]]*\] \[([^:\]]*):\d*\] (.*))"))
            lines.push_back({match->groups[1], match->groups[2], match->groups[3], line.size() + 1});
        else if (!lines.empty())
            lines.back().bytes += line.size() + 1; // a message that goes on over more lines
        start = end + 1;
    }
    return lines;
}

} // namespace servicetest
