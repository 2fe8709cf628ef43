/*
 * Runs tables of literal texts through parseUnsigned and parseSigned and compares each outcome as
 * text. Rendering a value or a refusal as a string lets one row hold unsigned and signed
 * expectations side by side. A failed EXPECT_EQ does not stop the loop, so the remaining rows are
 * still checked.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

// "ok" and the value, or "none"; one line per case.
template <class T>
std::string shown(std::optional<T> v) {
  return v ? "ok " + std::to_string(*v) : "none";
}

// Rows at the limits sit on both sides of each range: 18446744073709551615 is 2^64-1, so it fits
// only the unsigned type, and one more overflows both.
TEST(NumberTest, OnlyWholeTextsAreNumbers) {
  struct Case {
    std::string text;
    std::string unsignedWant, signedWant, plusWant;  // parseUnsigned, parseSigned, parseSigned with kAllowed
  } cases[] = {
      {"0", "ok 0", "ok 0", "ok 0"},
      {"0042", "ok 42", "ok 42", "ok 42"},
      {"18446744073709551615", "ok 18446744073709551615", "none", "none"},
      {"18446744073709551616", "none", "none", "none"},
      {"9223372036854775807", "ok 9223372036854775807", "ok 9223372036854775807", "ok 9223372036854775807"},
      {"-9223372036854775808", "none", "ok -9223372036854775808", "ok -9223372036854775808"},
      {"-9223372036854775809", "none", "none", "none"},
      {"-5", "none", "ok -5", "ok -5"},
      {"+5", "none", "none", "ok 5"},
      {"+-5", "none", "none", "none"},
      {"-+5", "none", "none", "none"},
      {"+", "none", "none", "none"},
      {"-", "none", "none", "none"},
      {"", "none", "none", "none"},
      {" 5", "none", "none", "none"},
      {"5 ", "none", "none", "none"},
      {"5\n", "none", "none", "none"},
      {"12x", "none", "none", "none"},
      {"1.0", "none", "none", "none"},
      {"1e3", "none", "none", "none"},
      {"0x10", "none", "none", "none"},
      {"\xd9\xa3", "none", "none", "none"},  // ARABIC-INDIC DIGIT THREE
  };
  for (const Case& c : cases) {
    // The quotes keep an empty text or a stray blank visible in the failure message.
    EXPECT_EQ(shown(parseUnsigned(c.text)), c.unsignedWant) << '"' << c.text << '"';
    EXPECT_EQ(shown(parseSigned(c.text)), c.signedWant) << '"' << c.text << '"';
    // Only "+5" tells this call from the one above: the plus is dropped and "5" is parsed.
    EXPECT_EQ(shown(parseSigned(c.text, PlusSign::kAllowed)), c.plusWant) << '"' << c.text << '"';
  }
}

// Sixteen f digits fill 64 bits exactly; 1 with sixteen zeros needs a 65th. "0x1a" stops at the x
// after reading 0, so the leftover text refuses it.
TEST(NumberTest, HexadecimalTakesEitherCaseWithoutAPrefix) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"1a", "ok 26"},  {"1A", "ok 26"}, {"ffffffffffffffff", "ok 18446744073709551615"},
      {"0x1a", "none"}, {"1g", "none"},  {"10000000000000000", "none"},
      {"-1", "none"},   {"", "none"},    {" 1", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(parseUnsigned(c.text, 16)), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tessel
