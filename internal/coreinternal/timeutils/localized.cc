// Localized month, weekday and day-period names from ICU's locale data.
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <map>
#include <mutex>

#include "internal/coreinternal/timeutils/reftime.h"
#include "internal/coreinternal/timeutils/timeutils.h"

namespace quarnel::timeutils {

namespace {

const Error& ErrUnsupportedLocale() {
  static const Error err = Error::Sentinel("unsupported locale");
  return err;
}

void AddNames(std::vector<LocalNames::Name>& out, const icu::UnicodeString* names, int32_t count, int32_t skip) {
  for (int32_t i = skip; i < count; ++i) {
    std::string utf8;
    names[i].toUTF8String(utf8);
    if (!utf8.empty()) out.push_back({std::move(utf8), i - skip});
  }
}

// The names of a language, cached per tag.
Result<std::shared_ptr<const LocalNames>> LoadNames(std::string_view tag) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const LocalNames>, std::less<>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(tag); it != cache.end()) return it->second;
  }
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())), st);
  if (U_FAILURE(st) || locale.isBogus() || std::string_view(locale.getLanguage()).empty()) {
    return Error::New("language: tag is not well-formed");
  }
  std::string_view language = locale.getLanguage();
  bool known = false;
  for (int32_t i = 0, n = uloc_countAvailable(); i < n && !known; ++i) {
    std::string_view available = uloc_getAvailable(i);
    known = available.substr(0, available.find('_')) == language;
  }
  if (!known) return ErrUnsupportedLocale();

  icu::DateFormatSymbols symbols(locale, st);
  if (U_FAILURE(st)) return ErrUnsupportedLocale();
  auto names = std::make_shared<LocalNames>();
  // Each getter sets count; read it only after the call.
  int32_t count = 0;
  const icu::UnicodeString* list = nullptr;
  for (auto context : {icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::STANDALONE}) {
    list = symbols.getMonths(count, context, icu::DateFormatSymbols::WIDE);
    AddNames(names->long_months, list, count, 0);
    list = symbols.getMonths(count, context, icu::DateFormatSymbols::ABBREVIATED);
    AddNames(names->short_months, list, count, 0);
    // Weekday arrays start at index 1 (Sunday).
    list = symbols.getWeekdays(count, context, icu::DateFormatSymbols::WIDE);
    AddNames(names->long_days, list, count, 1);
    list = symbols.getWeekdays(count, context, icu::DateFormatSymbols::ABBREVIATED);
    AddNames(names->short_days, list, count, 1);
  }
  list = symbols.getAmPmStrings(count);
  AddNames(names->day_periods, list, count, 0);
  std::lock_guard lock(mu);
  return cache.emplace(std::string(tag), std::move(names)).first->second;
}

}  // namespace

bool LocalNames::EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

std::string TranslateError::Message() const {
  if (!message.empty()) return "value " + Quote(value) + " does not fit layout " + Quote(layout) + message;
  return "value " + Quote(value) + " does not fit layout " + Quote(layout) + ": cannot match " + Quote(value_elem) +
         " as " + Quote(layout_elem);
}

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
  for (const NameReplacement& r : found) {
    out.append(value.substr(at, r.offset - at));
    out.append(r.english);
    at = r.offset + r.length;
  }
  out.append(value.substr(at));
  return out;
}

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
  return Errorf("invalid locale '{}': {}", tag, names.error());
}

}  // namespace quarnel::timeutils
