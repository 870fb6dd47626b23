/*
 * Builds the text form of a distinguished name in one pass over its entries. Attributes of the
 * common types are gathered in buckets that follow the order of kStandardTypes, and the rest
 * become finished "OID=#hex" elements at once. Both paths start from the UTF-8 text that valueText
 * returns, which then goes through escapeValue for a common type or encodedValueHex for another.
 * The buckets are written first, then the others in reverse. SubjectText and IssuerText only
 * choose the name to render, and TimeText formats dates without using any of this.
 */
#include "x509/text.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace corvelle::x509 {
namespace {

// One row of the output table. The row's position sets where its element appears and is also the
// index of its bucket in NameText.
struct StandardType {
  int nid;
  const char* shortName;
  bool lastValueOnly;
};

// The output order of the common types.
constexpr std::array<StandardType, 9> kStandardTypes = {{
    {NID_serialNumber, "SERIALNUMBER", true},
    {NID_commonName, "CN", true},
    {NID_organizationalUnitName, "OU", false},
    {NID_organizationName, "O", false},
    {NID_postalCode, "POSTALCODE", false},
    {NID_streetAddress, "STREET", false},
    {NID_localityName, "L", false},
    {NID_stateOrProvinceName, "ST", false},
    {NID_countryName, "C", false},
}};

// The value as UTF-8. A value that is not a string OpenSSL can convert is
// taken as its raw bytes: a name must always render, whatever the issuer put
// into it.
std::string valueText(const ASN1_STRING* value) {
  // OpenSSL allocates this buffer on success, so it is copied into the string and then freed here.
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
  }
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

// Accepts the PrintableString alphabet by explicit ranges, so the locale has no influence.
// Characters such as "@", "_" and "*" are outside it, as are the bytes of non-ASCII UTF-8.
bool isPrintableStringChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
}

// Lower-case hex of the DER encoding of `text` as a PrintableString when its
// characters allow one, as a UTF8String otherwise.
std::string encodedValueHex(const std::string& text) {
  const int type = std::all_of(text.begin(), text.end(), isPrintableStringChar)
                       ? V_ASN1_PRINTABLESTRING
                       : V_ASN1_UTF8STRING;
  ASN1_STRING* value = ASN1_STRING_type_new(type);
  unsigned char* der = nullptr;
  // Stays -1 when the string cannot be allocated or filled, so the loop below adds nothing and the
  // result is an empty string.
  int length = -1;
  if (value && ASN1_STRING_set(value, text.data(), static_cast<int>(text.size()))) {
    // With der null on entry, OpenSSL allocates the output buffer and leaves der at its start.
    length = i2d_DIRECTORYSTRING(value, &der);
  }
  ASN1_STRING_free(value);
  std::string hex;
  for (int i = 0; i < length; ++i) hex += fmt::format("{:02x}", der[i]);
  OPENSSL_free(der);
  return hex;
}

// Puts a backslash before the characters that would otherwise read as name syntax. A number sign
// counts only in first place and a space only at either end, so "#1 a#b" gets one backslash, at
// the front. An equals sign is left alone.
std::string escapeValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // The subtraction cannot wrap, because the loop body does not run for an empty value.
    const bool edge = i == 0 || i == value.size() - 1;
    if (std::string_view(",+\"\\<>;").find(c) != std::string_view::npos || (c == '#' && i == 0) ||
        (c == ' ' && edge)) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string NameText(const X509_NAME* name) {
  // One list of values for each row of kStandardTypes, at the same index.
  std::array<std::vector<std::string>, kStandardTypes.size()> standard;
  std::vector<std::string> others;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
    std::string text = valueText(X509_NAME_ENTRY_get_data(entry));
    // A type OpenSSL does not know gives NID_undef, which is not in the table, so it takes the OID
    // path.
    const int nid = OBJ_obj2nid(type);
    const auto it = std::find_if(kStandardTypes.begin(), kStandardTypes.end(),
                                 [nid](const StandardType& t) { return t.nid == nid; });
    if (it == kStandardTypes.end()) {
      others.push_back(OIDText(type) + "=#" + encodedValueHex(text));
      continue;
    }
    auto& values = standard[static_cast<std::size_t>(it - kStandardTypes.begin())];
    // Clearing before the push leaves the value met last: CN "First" and then "Second" gives
    // "Second".
    if (it->lastValueOnly) values.clear();
    values.push_back(std::move(text));
  }

  std::vector<std::string> elements;
  for (std::size_t t = 0; t < kStandardTypes.size(); ++t) {
    if (standard[t].empty()) continue;
    std::string element;
    for (const std::string& value : standard[t]) {
      // The check works even for empty values, because the first piece already holds at least the
      // short name and "=".
      if (!element.empty()) element += '+';
      element += fmt::format("{}={}", kStandardTypes[t].shortName, escapeValue(value));
    }
    elements.push_back(std::move(element));
  }
  elements.insert(elements.end(), others.rbegin(), others.rend());
  return fmt::format("{}", fmt::join(elements, ","));
}

// The name pointer belongs to the certificate, so it is not freed here.
std::string SubjectText(const Certificate& cert) {
  return NameText(X509_get_subject_name(cert.Native()));
}

std::string IssuerText(const Certificate& cert) {
  return NameText(X509_get_issuer_name(cert.Native()));
}

std::string TimeText(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // Rounds towards the past, so a time before 1970 keeps a positive time of day: one second before
  // the epoch falls on 1969-12-31 with 86399 seconds left, which is 23:59:59.
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss time(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace corvelle::x509
