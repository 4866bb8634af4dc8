# SPDX-License-Identifier: MIT
# OpenMP for the encoder's own kernels: oneDNN (Debian's build) already threads with
# libgomp, so sharing its thread pool keeps both on the same two cores.
find_package(OpenMP REQUIRED COMPONENTS CXX)
target_link_libraries(korvane PUBLIC OpenMP::OpenMP_CXX)
