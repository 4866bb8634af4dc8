// SPDX-License-Identifier: MIT
#pragma once

namespace korvane {

// Where audio comes from. Each source has its own decoder state in AsrManager, so a
// microphone stream and a system recording never disturb each other.
enum class AudioSource { microphone, system };

} // namespace korvane
