// The channel's decoder against a public corpus of JSON parsing cases that
// nobody on the team wrote: y_ must parse, n_ must be refused, i_ are ours to
// decide and are pinned below.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "messaging/json.h"
#include "messaging/protocol.h"
#include "testutil/process.h"

namespace corvelle::messaging::json {
namespace {

namespace fs = std::filesystem;

const fs::path kSuite = fs::path(CORVELLE_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";

// Implementation-defined cases and whether the syntax is accepted.
const std::map<std::string, bool> kImplementationDefined = {
    // Numbers are checked against the grammar only; no field holds one, so
    // their size never matters.
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", true},
    {"i_number_neg_int_huge_exp.json", true},
    {"i_number_pos_double_huge_exp.json", true},
    {"i_number_real_neg_overflow.json", true},
    {"i_number_real_pos_overflow.json", true},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    // Invalid UTF-8 and unpaired surrogate escapes become U+FFFD.
    {"i_object_key_lone_2nd_surrogate.json", true},
    {"i_string_1st_surrogate_but_2nd_missing.json", true},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
    {"i_string_UTF-8_invalid_sequence.json", true},
    {"i_string_UTF8_surrogate_U+D800.json", true},
    {"i_string_incomplete_surrogate_and_escape_valid.json", true},
    {"i_string_incomplete_surrogate_pair.json", true},
    {"i_string_incomplete_surrogates_escape_valid.json", true},
    {"i_string_invalid_lonely_surrogate.json", true},
    {"i_string_invalid_surrogate.json", true},
    {"i_string_invalid_utf-8.json", true},
    {"i_string_inverted_surrogates_U+1D11E.json", true},
    {"i_string_iso_latin_1.json", true},
    {"i_string_lone_second_surrogate.json", true},
    {"i_string_lone_utf8_continuation_byte.json", true},
    {"i_string_not_in_unicode_range.json", true},
    {"i_string_overlong_sequence_2_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes_null.json", true},
    {"i_string_truncated-utf-8.json", true},
    // The channel is UTF-8 only: UTF-16 text and a byte order mark are refused.
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
    // Deep nesting is fine up to a limit far above this.
    {"i_structure_500_nested_arrays.json", true},
};

// Decodes as a Request; a value of another type is still accepted syntax.
bool syntaxAccepted(const std::string& doc) {
  Result<Request> r = Unmarshal<Request>(doc);
  return r || Is(r.error(), errWrongType);
}

TEST(JsonSuiteTest, EveryCaseAsExpected) {
  ASSERT_TRUE(fs::is_directory(kSuite)) << "test data missing: " << kSuite;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(kSuite)) {
    const std::string name = entry.path().filename().string();
    const std::string doc = testutil::ReadFile(entry.path().string());
    bool want;
    if (name.starts_with("y_")) {
      want = true;
    } else if (name.starts_with("n_")) {
      want = false;
    } else {
      auto it = kImplementationDefined.find(name);
      ASSERT_NE(it, kImplementationDefined.end()) << "unlisted case " << name;
      want = it->second;
    }
    EXPECT_EQ(syntaxAccepted(doc), want) << name;
    ++seen;
  }
  EXPECT_GT(seen, 300);
}

}  // namespace
}  // namespace corvelle::messaging::json
