#include "common/text.h"

#include <QChar>
#include <QList>
#include <QString>

namespace ldv {
namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace

std::string trim(std::string_view text) { return utf8(qs(text).trimmed()); }

std::string to_lower(std::string_view text) { return utf8(qs(text).toLower()); }

std::string slugify(std::string_view text, std::string_view fallback) {
  const QList<uint> code_points = qs(text).toLower().toUcs4();
  QList<uint> out;
  for (uint cp : code_points) {
    if (QChar::isLetterOrNumber(cp)) {
      out.append(cp);
    } else if (!out.isEmpty() && out.back() != '_') {
      out.append('_');
    }
  }
  while (!out.isEmpty() && out.front() == '_') out.removeFirst();
  while (!out.isEmpty() && out.back() == '_') out.removeLast();
  if (out.isEmpty()) return std::string(fallback);
  return utf8(QString::fromUcs4(reinterpret_cast<const char32_t*>(out.constData()), out.size()));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string with_thousands(long long value) {
  std::string digits = std::to_string(value < 0 ? -(value + 1) + 1ULL : static_cast<unsigned long long>(value));
  std::string out;
  const int first = static_cast<int>(digits.size() % 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (static_cast<int>(i) - first) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace ldv
