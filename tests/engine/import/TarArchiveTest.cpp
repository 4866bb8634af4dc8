// SPDX-License-Identifier: MIT
#include "engine/import/TarArchive.h"

#include "engine/import/ImportError.h"
#include "engine/support/Error.h"
#include "support/TempDir.h"
#include "tests/engine/import/ImportErrorAssertions.h"
#include "tests/engine/import/TarBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace korvane;
using pallex::test::failsWithImportError;
using pallex::test::TarBuilder;

namespace {

// The fixture path is built once from the compile-time test data directory.
const std::filesystem::path fixture
    = std::filesystem::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo";

Result<TarArchive> parse(const std::string &bytes)
{
    return TarArchive::parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), "test.nemo");
}

std::string contents(const std::string &bytes, const TarMember &member)
{
    // Contents are sliced from the same buffer given to parse, because members carry positions,
    // not copies.
    return bytes.substr(member.offset, member.size);
}

} // namespace

// The fixture was written by Python's tarfile, which puts a PAX header before every
// member and names everything "./...".
TEST(TarArchiveTest, ReadsEveryMemberOfANemoArchive)
{
    const std::string bytes = pallex::test::readFile(fixture);
    ASSERT_FALSE(bytes.empty());
    // Counts "@PaxHeader" in the raw bytes to confirm the fixture really exercises PAX headers.
    // Without them the checks below would prove nothing.
    std::size_t paxHeaders = 0;
    for (auto at = bytes.find("@PaxHeader"); at != std::string::npos; at = bytes.find("@PaxHeader", at + 1))
        ++paxHeaders;
    EXPECT_GE(paxHeaders, 6u) << "the fixture should carry a PAX header before every member";
    auto tar = parse(bytes);
    ASSERT_TRUE(tar.ok()) << tar.error().description;

    int files = 0;
    for (const auto &member : tar->members()) {
        // PAX headers are consumed while parsing and never appear as members.
        EXPECT_EQ(member.name.find("PaxHeader"), std::string::npos) << member.name;
        // rfind("./", 0) returns 0 only for names that start with "./", so this checks the prefix
        // was stripped.
        EXPECT_NE(member.name.rfind("./", 0), 0u) << member.name;
        // Member data always starts on a 512-byte block boundary, right after its header block.
        EXPECT_EQ(member.offset % 512, 0u) << member.name;
        files += member.isFile();
    }
    EXPECT_EQ(files, 5);

    // The lookup with "./" finds the stored "model_config.yaml", so find strips that prefix from
    // the requested name as well.
    const TarMember *config = tar->find("./model_config.yaml");
    ASSERT_NE(config, nullptr);
    EXPECT_NE(contents(bytes, *config).find("encoder:"), std::string::npos);
    const TarMember *weights = tar->find("model_weights.ckpt");
    ASSERT_NE(weights, nullptr);
    // "PK" is the zip signature: the checkpoint member is itself a zip archive.
    EXPECT_EQ(contents(bytes, *weights).substr(0, 2), "PK");
    const TarMember *tokenizer = tar->findSuffix("_tokenizer.vocab");
    ASSERT_NE(tokenizer, nullptr);
    // The tokenizer member's name is a 32-character prefix followed by the suffix.
    EXPECT_EQ(tokenizer->name.size(), 32 + std::string("_tokenizer.vocab").size());
    EXPECT_EQ(contents(bytes, *tokenizer).substr(0, 6), "<unk>\t");
}

TEST(TarArchiveTest, HonoursExtendedHeadersLongNamesPrefixesAndBase256Sizes)
{
    // At 154 characters the name exceeds the 100-byte header name field, so only the GNU long-name
    // member can carry it.
    const std::string longName = std::string(150, 'n') + ".bin";
    // The global 'g' header must rename nothing, and the '5' folder "./" is left with no name. The
    // PAX "path" record replaces "./truncated-name", the long name replaces "ignored", the ustar
    // prefix is joined with "/", and big.bin's size is written in base 256.
    const std::string tar
        = TarBuilder()
              .pax(TarBuilder::record("comment", "global"), 'g')
              .add("./", "", { '5' })
              .pax(TarBuilder::record("mtime", "1.5") + TarBuilder::record("path", "./from-pax.txt"))
              .add("./truncated-name", "pax")
              .longName(longName)
              .add("ignored", "gnu")
              .add("leaf.txt", "prefixed", { '0', false, "some/folder" })
              .add("./big.bin", "base256", { '0', true })
              .finish();
    auto archive = parse(tar);
    ASSERT_TRUE(archive.ok()) << archive.error().description;
    ASSERT_EQ(archive->members().size(), 4u); // the "./" folder itself has no name left
    struct Case {
        const char *name;
        const char *data;
    } cases[] = { { "from-pax.txt", "pax" }, { nullptr, "gnu" }, { "some/folder/leaf.txt", "prefixed" },
        { "big.bin", "base256" } };
    for (const auto &c : cases) {
        // A null name in the table selects longName, which cannot be written as a literal there.
        const std::string name = c.name ? c.name : longName;
        const TarMember *member = archive->find(name);
        ASSERT_NE(member, nullptr) << name;
        EXPECT_EQ(contents(tar, *member), c.data) << name;
    }
}

TEST(TarArchiveTest, RefusesWhatIsNotACompleteTar)
{
    // 700 bytes of data fill two 512-byte blocks. With the header and the two end blocks the
    // archive is 512 + 1024 + 1024 = 2560 bytes.
    const std::string good = TarBuilder().add("a.txt", std::string(700, 'a')).finish();
    std::string badChecksum = good;
    // Changing the first name byte without recomputing the checksum makes the header fail its
    // check.
    badChecksum[0] = 'b';
    // The record claims a length of 99 but is only 10 bytes long.
    std::string badPax = TarBuilder().pax("99 path=x\n").add("a", "a").finish();
    struct Case {
        const char *what;
        std::string bytes;
        const char *problem;
    } cases[] = {
        { "empty", "", "not a tar archive" },
        { "text", std::string(2048, 'x'), "not a tar archive (bad header checksum at offset 0)" },
        { "bad checksum", badChecksum, "not a tar archive" },
        { "cut in the data", good.substr(0, 1000), "truncated" },
        { "cut after the data", good.substr(0, 512 + 1024), "truncated" },
        { "bad PAX record", badPax, "malformed PAX extended header" },
    };
    // Cutting at 1000 ends inside the 700 data bytes, which end at 1212. Cutting at 1536 keeps the
    // padded data but drops the end blocks, which also counts as truncated.
    for (const auto &c : cases) {
        auto archive = parse(c.bytes);
        EXPECT_TRUE(
            failsWithImportError(archive, ImportError::damagedFile, { "test.nemo is damaged", c.problem }))
            << c.what;
    }
}
