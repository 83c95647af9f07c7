// smppcli's input checks: UTF-8, and CSV files read as CSV (RFC 4180).
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace smppcli {

// The offset of the first byte that is not well-formed UTF-8 (overlong
// forms, surrogates and code points above U+10FFFF included), or nothing.
std::optional<qsizetype> Utf8Error(const QByteArray& bytes);

struct TCsvMessage {
  QString to;
  QString text;
  QString from;  // empty: --from
  int line = 0;  // where its record starts
};

// The records of a CSV file. Without a header the columns are
// destination,text, and the text runs to the end of the record, commas
// included (as the first smppcli read it). A header row (`header`, or found
// when every field of the first record names a column) names them: to,
// text and from, in any order. Empty records and records starting with #
// are skipped. Every error says "file:line: what".
bool ReadCsv(const QString& path, bool header,
             std::vector<TCsvMessage>& messages, QString& error);

// The same over bytes already read; `path` only names them in errors.
bool ParseCsv(const QByteArray& data, const QString& path, bool header,
              std::vector<TCsvMessage>& messages, QString& error);

}  // namespace smppcli
