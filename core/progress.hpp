// Progress text: written to the process's standard output through the C++
// stream, each line flushed at once so a terminal shows it while work goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iostream>

namespace quillon {

inline void progress_blocks(std::int32_t left, std::int32_t total)
{
    std::cout << "\rBlocks left: " << left << " / " << total << "    " << std::flush;
}

inline void progress_rows(std::uint64_t done, std::uint64_t total)
{
    std::cout << "\rRows solved: " << done << " / " << total << "    " << std::flush;
}

inline void progress_newline() { std::cout << '\n' << std::flush; }

inline void progress_stage_forward(std::uint64_t blocks)
{
    std::cout << "Performing forward elimination on " << blocks << " blocks...\n" << std::flush;
}

inline void progress_stage_back(std::uint64_t rows)
{
    std::cout << "\nPerforming back substitution on " << rows << " rows...\n" << std::flush;
}

} // namespace quillon
