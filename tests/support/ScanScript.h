#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

// A progressive scan script for a three-component picture: first every
// coefficient of every component at low precision, then the refinements, so
// cut anywhere after the first 192 scans it is still valid. Header only: the
// benchmarks use it without linking test code.
inline std::vector<jpeg_scan_info> ColourScanScript(int scans)
{
    const int al = 10;
    std::vector<jpeg_scan_info> script;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 64; ++k)
            script.push_back({1, {c}, k, k, 0, al});
    for (int ah = al; ah > 0; --ah)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 64; ++k)
                script.push_back({1, {c}, k, k, ah, ah - 1});
    if (scans >= 0 && std::size_t(scans) < script.size())
        script.resize(std::size_t(scans));
    return script;
}

// The number of scans in the full script.
constexpr int kColourScanScriptLength = 3 * 64 * 11;
