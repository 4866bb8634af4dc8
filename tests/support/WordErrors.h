// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace pallex::test {

// The text split at white space.
inline std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    // Extraction skips any run of white space, so no word is empty and blank text gives no words.
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Word-level edit distance between a reference and a hypothesis.
inline std::size_t wordErrors(const std::string &reference, const std::string &hypothesis)
{
    const auto r = words(reference), h = words(hypothesis);
    // One row of the edit-distance table: after row i, row[j] is the cost of turning the first i
    // reference words into the first j hypothesis words. For reference "a b" and hypothesis "a"
    // the rows go [0,1], [1,0], [2,1], giving 1.
    std::vector<std::size_t> row(h.size() + 1);
    for (std::size_t j = 0; j <= h.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= r.size(); ++i) {
        // diagonal keeps the previous row's value at j-1 before that slot is overwritten.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= h.size(); ++j) {
            const std::size_t substitution = diagonal + (r[i - 1] == h[j - 1] ? 0 : 1);
            diagonal = row[j];
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, substitution });
        }
    }
    return row[h.size()];
}

// Word errors per reference word.
inline double wordErrorRate(const std::string &reference, const std::string &hypothesis)
{
    const std::size_t total = words(reference).size();
    return total == 0 ? 0.0
                      : static_cast<double>(wordErrors(reference, hypothesis)) / static_cast<double>(total);
}

} // namespace pallex::test
