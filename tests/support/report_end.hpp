// Where the output core notes a model's report made whole in the results
// file: the file's size at each such note, while the object lives. A model
// that appends its report through init::write_report or notes its last
// block (init::report_block_written) is noted whole after its last byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "beams/init.hpp"
#include "files/outputs.hpp"

namespace testenv {

class ReportEnds {
public:
    ReportEnds()
    {
        textio::seam::after_writing([this](const std::string& name) {
            if (name == init::results_path()) sizes.push_back(size());
        });
    }
    ~ReportEnds() { textio::seam::after_writing({}); }
    ReportEnds(const ReportEnds&) = delete;
    ReportEnds& operator=(const ReportEnds&) = delete;

    // The report was last noted whole with the results file as it is now.
    bool whole_at_end() const { return !sizes.empty() && sizes.back() == size(); }

    std::vector<std::uintmax_t> sizes;

private:
    static std::uintmax_t size()
    {
        std::error_code e;
        const std::uintmax_t n = std::filesystem::file_size(init::results_path(), e);
        return e ? 0 : n;
    }
};

}  // namespace testenv
