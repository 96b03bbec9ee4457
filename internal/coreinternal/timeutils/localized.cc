// Localized month, weekday and day-period names from ICU's locale data.
#include <map>
#include <mutex>

#include "internal/coreinternal/timeutils/reftime.h"
#include "internal/coreinternal/timeutils/timeutils.h"
#include "internal/icu/icu.h"

namespace quarnel::timeutils {

namespace {

// One shared sentinel, so that ValidateLocale can tell an unsupported language from a malformed
// tag or a failed ICU load with Is.
const Error& ErrUnsupportedLocale() {
  static const Error err = Error::Sentinel("unsupported locale");
  return err;
}

// text as UTF-16, invalid UTF-8 replaced by U+FFFD.
std::u16string FromUTF8(const icu::Table& icu, std::string_view text) {
  std::u16string out(text.size(), u'\0');  // never more UTF-16 units than UTF-8 bytes
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  icu.u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                           static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &st);
  // A text that fills the buffer exactly raises only the not-terminated warning, which U_SUCCESS
  // lets through.
  out.resize(U_SUCCESS(st) ? static_cast<size_t>(len) : 0);
  return out;
}

std::string ToUTF8(const icu::Table& icu, const std::u16string& text) {
  std::string out(text.size() * 3, '\0');  // at most three bytes per UTF-16 unit
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  icu.u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, text.data(), static_cast<int32_t>(text.size()),
                  &st);
  out.resize(U_SUCCESS(st) ? static_cast<size_t>(len) : 0);
  return out;
}

// The names of one kind of symbol from index skip on (weekday lists start
// at index 1, Sunday).
void AddNames(const icu::Table& icu, const UDateFormat* fmt, UDateFormatSymbolType type, int32_t skip,
              std::vector<LocalNames::Name>& out) {
  const int32_t count = icu.udat_countSymbols(fmt, type);
  for (int32_t i = skip; i < count; ++i) {
    std::u16string name(64, u'\0');
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = icu.udat_getSymbols(fmt, type, i, name.data(), static_cast<int32_t>(name.size()), &st);
    // On overflow ICU still returns the full length, so the second call gets a buffer of just that
    // size.
    if (st == U_BUFFER_OVERFLOW_ERROR) {
      name.assign(static_cast<size_t>(len), u'\0');
      st = U_ZERO_ERROR;
      len = icu.udat_getSymbols(fmt, type, i, name.data(), static_cast<int32_t>(name.size()), &st);
    }
    // A symbol that cannot be read is left out; the others keep their index, since it comes from i
    // and not from the position in out.
    if (U_FAILURE(st)) continue;
    name.resize(static_cast<size_t>(len));
    std::string utf8 = ToUTF8(icu, name);
    if (!utf8.empty()) out.push_back({std::move(utf8), i - skip});
  }
}

// The names of a language, cached per tag.
Result<std::shared_ptr<const LocalNames>> LoadNames(std::string_view tag) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const LocalNames>, std::less<>> cache;
  {
    // The lock covers only the look-up. ICU runs without it, so two threads may load the same tag
    // at once, and the emplace at the end keeps the first result for both. Only successes are
    // cached; a failing tag is tried again on the next call.
    std::lock_guard lock(mu);
    if (auto it = cache.find(tag); it != cache.end()) return it->second;
  }
  Result<const icu::Table*> loaded = icu::Functions();
  if (!loaded.ok()) return loaded.error();
  const icu::Table& icu = **loaded;
  // The whole tag must parse.
  const std::string tag_text(tag);
  char locale[1024] = {0};
  int32_t parsed = 0;
  UErrorCode st = U_ZERO_ERROR;
  icu.uloc_forLanguageTag(tag_text.c_str(), locale, sizeof locale, &parsed, &st);
  char language_buf[ULOC_LANG_CAPACITY] = {0};
  if (U_SUCCESS(st)) icu.uloc_getLanguage(locale, language_buf, sizeof language_buf, &st);
  // parsed is how much of the tag ICU took, so a tag with a bad tail fails here, as does one with
  // an embedded NUL, where c_str ends early.
  if (U_FAILURE(st) || st == U_STRING_NOT_TERMINATED_WARNING || static_cast<size_t>(parsed) != tag.size() ||
      language_buf[0] == '\0') {
    return Error::New("language: tag is not well-formed");
  }
  const std::string_view language = language_buf;
  bool known = false;
  for (int32_t i = 0, n = icu.uloc_countAvailable(); i < n && !known; ++i) {
    std::string_view available = icu.uloc_getAvailable(i);
    // Only the language part is compared: "de-AT" has the language "de", which an available "de"
    // or "de_DE" satisfies.
    known = available.substr(0, available.find('_')) == language;
  }
  if (!known) return ErrUnsupportedLocale();

  // Only the symbols of the formatter are read, so its date and time styles do not matter.
  UDateFormat* fmt = icu.udat_open(UDAT_DEFAULT, UDAT_DEFAULT, locale, nullptr, 0, nullptr, 0, &st);
  if (U_FAILURE(st) || fmt == nullptr) return ErrUnsupportedLocale();
  auto names = std::make_shared<LocalNames>();
  AddNames(icu, fmt, UDAT_MONTHS, 0, names->long_months);
  AddNames(icu, fmt, UDAT_SHORT_MONTHS, 0, names->short_months);
  AddNames(icu, fmt, UDAT_WEEKDAYS, 1, names->long_days);
  AddNames(icu, fmt, UDAT_SHORT_WEEKDAYS, 1, names->short_days);
  // Some languages inflect: March in Russian is "marta" in a date and "mart" alone. Both forms go
  // into one list under the same index.
  AddNames(icu, fmt, UDAT_STANDALONE_MONTHS, 0, names->long_months);
  AddNames(icu, fmt, UDAT_STANDALONE_SHORT_MONTHS, 0, names->short_months);
  AddNames(icu, fmt, UDAT_STANDALONE_WEEKDAYS, 1, names->long_days);
  AddNames(icu, fmt, UDAT_STANDALONE_SHORT_WEEKDAYS, 1, names->short_days);
  AddNames(icu, fmt, UDAT_AM_PMS, 0, names->day_periods);
  icu.udat_close(fmt);
  std::lock_guard lock(mu);
  return cache.emplace(std::string(tag), std::move(names)).first->second;
}

}  // namespace

// Folds Unicode case through UTF-16; without ICU only identical bytes are equal. LookupLocal may
// pass a slice that cuts a character in two, which FromUTF8 turns into U+FFFD.
bool LocalNames::EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Names are loaded through ICU, so it is loaded here.
  Result<const icu::Table*> loaded = icu::Functions();
  if (!loaded.ok()) return false;
  const icu::Table& icu = **loaded;
  const std::u16string ua = FromUTF8(icu, a);
  const std::u16string ub = FromUTF8(icu, b);
  UErrorCode st = U_ZERO_ERROR;
  return icu.u_strCaseCompare(ua.data(), static_cast<int32_t>(ua.size()), ub.data(), static_cast<int32_t>(ub.size()),
                              U_FOLD_CASE_DEFAULT, &st) == 0 &&
         U_SUCCESS(st);
}

std::string TranslateError::Message() const {
  if (!message.empty()) return "value " + Quote(value) + " does not fit layout " + Quote(layout) + message;
  return "value " + Quote(value) + " does not fit layout " + Quote(layout) + ": cannot match " + Quote(value_elem) +
         " as " + Quote(layout_elem);
}

// Rewrites value with the English names that layout reads. The parse serves to find the names and
// its time is dropped, so UTC will do. For "2 January 2006" and the French "5 mai 2024" it records
// offset 2, length 3 and "May", which gives "5 May 2024".
Result<std::string> TranslateLocalized(std::string_view layout, std::string_view value, std::string_view tag) {
  Result<std::shared_ptr<const LocalNames>> names = LoadNames(tag);
  if (!names.ok()) return names.error();
  std::vector<NameReplacement> found;
  Result<Time> t = ParseWithNames(layout, value, UTC(), names->get(), &found);
  if (!t.ok()) {
    if (const auto* pe = As<ParseError>(t.error())) {
      return Error::Make<TranslateError>(pe->layout, pe->value, pe->layout_elem, pe->value_elem, pe->message);
    }
    return t.error();
  }
  std::string out;
  size_t at = 0;
  // The parse runs left to right, so found is in ascending order without overlaps; at is the end
  // of the last name replaced.
  for (const NameReplacement& r : found) {
    out.append(value.substr(at, r.offset - at));
    out.append(r.english);
    at = r.offset + r.length;
  }
  out.append(value.substr(at));
  return out;
}

// Parses twice: first with the local names to translate, then the English text in loc. A value
// that does not fit fails in the first pass, with a TranslateError.
Result<Time> ParseLocalizedReftime(std::string_view layout, std::string_view value, const LocationPtr& loc,
                                   std::string_view tag) {
  Result<std::string> english = TranslateLocalized(layout, value, tag);
  if (!english.ok()) return english.error();
  return ParseReftime(layout, *english, loc);
}

Error ValidateLocale(std::string_view tag) {
  Result<std::shared_ptr<const LocalNames>> names = LoadNames(tag);
  if (names.ok()) return {};
  if (Is(names.error(), ErrUnsupportedLocale())) {
    return Error::New(fmt::format("unsupported locale '{}', value must be a supported BCP 47 language tag", tag));
  }
  // Malformed tags and a failed ICU load both end here, with their cause.
  return Errorf("invalid locale '{}': {}", tag, names.error());
}

}  // namespace quarnel::timeutils
