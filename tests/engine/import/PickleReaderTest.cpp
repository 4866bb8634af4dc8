// SPDX-License-Identifier: MIT
#include "engine/import/PickleReader.h"

#include "engine/import/ImportError.h"
#include "tests/engine/import/ImportErrorAssertions.h"

#include <gtest/gtest.h>

using namespace korvane;
using pallex::test::failsWithImportError;

namespace {

// The bytes of a string literal, embedded NULs included and the terminating one not.
template <std::size_t N> std::string pickleBytes(const char (&literal)[N])
{
    // N counts the literal's terminating NUL, so N - 1 keeps every embedded NUL. Building from a
    // plain const char* would stop at the first one.
    return std::string(literal, N - 1);
}

// Every expected error in these tests names the pickle as "ckpt:data.pkl".
Result<std::vector<PickledTensor>> read(const std::string &bytes)
{
    return PickleReader::readStateDict(
        reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), "ckpt:data.pkl");
}

} // namespace

// torch.save({"state_dict": OrderedDict(w=Parameter(float16 [2, 3]), n=int64 2**40),
// "epoch": 3}, pickle_protocol=4): FRAME, SHORT_BINUNICODE, MEMOIZE, STACK_GLOBAL,
// _rebuild_parameter and a wrapped state dict.
TEST(PickleReaderTest, ReadsAProtocol4WrappedStateDictWithParameters)
{
    // The length 279 is given explicitly because the literal contains NUL bytes, which a
    // pointer-only constructor would stop at.
    const std::string bytes("\x80\x04\x95\x0c\x01\x00\x00\x00\x00\x00\x00\x7d\x94\x28\x8c\x0a\x73\x74\x61\x74"
                            "\x65\x5f\x64\x69\x63\x74\x94"
                            "\x8c\x0b\x63\x6f\x6c\x6c\x65\x63\x74\x69\x6f\x6e\x73\x94\x8c\x0b\x4f\x72\x64\x65"
                            "\x72\x65\x64\x44\x69\x63\x74"
                            "\x94\x93\x94\x29\x52\x94\x28\x8c\x01\x77\x94\x8c\x0c\x74\x6f\x72\x63\x68\x2e\x5f"
                            "\x75\x74\x69\x6c\x73\x94\x8c"
                            "\x12\x5f\x72\x65\x62\x75\x69\x6c\x64\x5f\x70\x61\x72\x61\x6d\x65\x74\x65\x72\x94"
                            "\x93\x94\x68\x07\x8c\x12\x5f"
                            "\x72\x65\x62\x75\x69\x6c\x64\x5f\x74\x65\x6e\x73\x6f\x72\x5f\x76\x32\x94\x93\x94"
                            "\x28\x28\x8c\x07\x73\x74\x6f"
                            "\x72\x61\x67\x65\x94\x8c\x05\x74\x6f\x72\x63\x68\x94\x8c\x0b\x48\x61\x6c\x66\x53"
                            "\x74\x6f\x72\x61\x67\x65\x94"
                            "\x93\x94\x8c\x01\x30\x94\x8c\x03\x63\x70\x75\x94\x4b\x06\x74\x94\x51\x4b\x00\x4b"
                            "\x02\x4b\x03\x86\x94\x4b\x03"
                            "\x4b\x01\x86\x94\x89\x68\x04\x29\x52\x94\x74\x94\x52\x94\x88\x68\x04\x29\x52\x94"
                            "\x87\x94\x52\x94\x8c\x01\x6e"
                            "\x94\x68\x0b\x28\x28\x68\x0c\x68\x0d\x8c\x0b\x4c\x6f\x6e\x67\x53\x74\x6f\x72\x61"
                            "\x67\x65\x94\x93\x94\x8c\x01"
                            "\x31\x94\x68\x11\x4b\x01\x74\x94\x51\x4b\x00\x29\x29\x89\x68\x04\x29\x52\x94\x74"
                            "\x94\x52\x94\x75\x8c\x05\x65"
                            "\x70\x6f\x63\x68\x94\x4b\x03\x75\x2e",
        279);
    auto tensors = read(bytes);
    ASSERT_TRUE(tensors.ok()) << tensors.error().description;
    // Only tensors are returned. The "epoch" entry of the outer dict produces no entry.
    ASSERT_EQ(tensors->size(), 2u);
    const PickledTensor &w = tensors.value()[0];
    EXPECT_EQ(w.name, "w");
    EXPECT_EQ(w.type, StorageType::float16);
    EXPECT_EQ(w.storageKey, "0");
    // A count of 6 equals 2 × 3, the element count of the shape.
    EXPECT_EQ(w.storageCount, 6);
    EXPECT_EQ(w.shape, (std::vector<int64_t> { 2, 3 }));
    // Strides {3, 1} for shape {2, 3} describe a row-major layout: moving one row skips 3
    // elements.
    EXPECT_EQ(w.stride, (std::vector<int64_t> { 3, 1 }));
    const PickledTensor &n = tensors.value()[1];
    EXPECT_EQ(n.name, "n");
    EXPECT_EQ(n.type, StorageType::int64);
    // An empty shape marks n as a scalar tensor.
    EXPECT_TRUE(n.shape.empty());
}

// Hostile or broken pickles stop at the first thing a state dict never contains, before
// anything could be called; the error names the pickle and what it met.
TEST(PickleReaderTest, RefusesGlobalsAndOpcodesOutsideAStateDict)
{
    struct Case {
        const char *what;
        std::string bytes;
        // Three codes are expected. forbiddenContent is for globals, calls and opcodes outside the
        // state-dict subset, damagedFile for bytes that cannot form a complete pickle, and
        // unsupportedFile for a well-formed pickle that is not a state dict.
        int code;
        const char *problem;
    } cases[] = {
        { "os.system through GLOBAL",
            pickleBytes("\x80\x02\x63os\nsystem\nq\x00X\x02\x00\x00\x00lsq\x01\x85q\x02R."),
            ImportError::forbiddenContent, "the global 'os.system' (at byte 2)" },
        { "builtins.eval through STACK_GLOBAL",
            pickleBytes("\x80\x04\x8c\x08"
                        "builtins\x8c\x04"
                        "eval\x93."),
            ImportError::forbiddenContent, "the global 'builtins.eval'" },
        { "INST", pickleBytes("\x80\x02(ios\nsystem\n."), ImportError::forbiddenContent,
            "the pickle opcode 0x69 (INST) at byte 3" },
        { "NEWOBJ on an allowed class",
            pickleBytes("\x80\x02\x63"
                        "collections\nOrderedDict\n)\x81."),
            ImportError::forbiddenContent, "0x81 (NEWOBJ)" },
        { "a storage class called", pickleBytes("\x80\x02\x63torch\nFloatStorage\n)R."),
            ImportError::forbiddenContent, "a call of 'torch.FloatStorage'" },
        { "an unknown byte", pickleBytes("\x80\x02\xff"), ImportError::forbiddenContent,
            "opcode 0xff at byte 2" },
        { "no STOP", pickleBytes("\x80\x02}"), ImportError::damagedFile, "ends without STOP" },
        { "unknown memo entry", pickleBytes("\x80\x02h\x05."), ImportError::damagedFile, "memo entry 5" },
        { "string past the end",
            pickleBytes("\x80\x02X\xff\x00\x00\x00"
                        "ab"),
            ImportError::damagedFile, "runs past the end" },
        { "a bare integer", pickleBytes("\x80\x02K\x01."), ImportError::unsupportedFile,
            "does not hold a state dict" },
    };
    for (const auto &c : cases) {
        auto tensors = read(c.bytes);
        // Each case must name both the pickle and the specific problem.
        EXPECT_TRUE(failsWithImportError(tensors, c.code, { "ckpt:data.pkl", c.problem })) << c.what;
    }
}

// Values can be linked through the memo into a chain of any depth; reading and releasing
// them must not recurse.
TEST(PickleReaderTest, SurvivesDeeplyLinkedValues)
{
    // D0 = {}; memo[1] = D0; repeat: D = memo[1]; D[0] = {} (memo[1] = the new dict);
    // BUILD pops D again. The result is D0 -> D1 -> ... -> D200000.
    std::string chain("\x80\x02}q\x01", 5);
    // The 200000 links are read into nested dicts. The test passes only if reading and then
    // releasing them works at this depth without recursion.
    for (int i = 0; i < 200000; ++i)
        chain += pickleBytes("h\x01K\x00}q\x01sb");
    chain += '.';
    auto tensors = read(chain);
    ASSERT_TRUE(tensors.ok()) << tensors.error().description;
    // The chain holds only dicts and no tensors, so an empty list is a success, not an error.
    EXPECT_TRUE(tensors->empty());

    // One byte is repeated 100 times. Unlike the memo chain above, this nesting has a limit below
    // 100 and is refused with "nested too deeply".
    const std::string nested = pickleBytes("\x80\x02)") + std::string(100, '\x85') + ".";
    auto refused = read(nested);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().description.find("nested too deeply"), std::string::npos);
}
