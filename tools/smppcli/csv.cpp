/*
 * Reads a CSV file of messages into TCsvMessage values and checks bytes for well-formed UTF-8.
 * ParseCsv works in two passes. The first splits the bytes into records of fields with RFC 4180
 * quoting, keeping each record's raw bytes and starting line, skipping blank and # records and
 * rejecting any record that is not UTF-8. The second takes columns from a header row or from the
 * fixed destination,text layout and appends one message per remaining record. ReadCsv only opens
 * the file, caps its size and hands every byte to ParseCsv. On failure `error` gets "path:line:
 * what" and false is returned, and messages appended before the failing record stay in `messages`.
 */
#include "csv.h"

#include <QFile>
#include <map>

namespace smppcli {

namespace {

// Counts kept records only; skipped blank and # lines do not count, and the record that would be
// one past the limit fails.
constexpr int kMaxRecords = 100000;
// 64 MiB, compared with the file's size before readAll, so an oversized file is never read into
// memory.
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

// `quoted` is set when the field opened with a quote; the headerless layout uses it to decide
// whether commas split the text.
struct TField {
  QByteArray value;
  bool quoted = false;
};
struct TRecord {
  std::vector<TField> fields;
  QByteArray raw;  // the record as written, for the legacy text column
  // The line the record starts on, 1-based; a quoted field holding line breaks makes the next
  // record's line jump by that many.
  int line = 0;
};

// The column a header word names, or "".
QString Column(const QByteArray& word) {
  // Keys are lowercase and the lookup trims and lowercases the word, so " Dest " and "DST" both
  // give "to".
  static const std::map<QByteArray, QString> names{
      {"to", "to"},      {"destination", "to"}, {"dest", "to"},
      {"dst", "to"},     {"text", "text"},      {"message", "text"},
      {"from", "from"},  {"source", "from"},    {"src", "from"},
      {"sender", "from"}};
  const auto it = names.find(word.trimmed().toLower());
  return it == names.end() ? QString() : it->second;
}

}  // namespace

// Walks lead bytes. Ranges 0xC2..0xDF, 0xE0..0xEF and 0xF0..0xF4 set the length, and C0, C1,
// F5..FF or a stray continuation byte fail at once. Overlong 3- and 4-byte forms are caught after
// decoding by their smallest allowed code point; for example E0 80 80 decodes to 0, below 0x800,
// and returns offset 0. The offset returned is always that of the bad sequence's lead byte.
std::optional<qsizetype> Utf8Error(const QByteArray& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
  const qsizetype n = bytes.size();
  for (qsizetype i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the bytes, such as "a" followed by a lone C3, reports its
    // lead byte, here 1.
    if (i + len > n) return i;
    for (int k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return i;
    i += len;
  }
  return std::nullopt;
}

bool ReadCsv(const QString& path, bool header,
             std::vector<TCsvMessage>& messages, QString& error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = "cannot read " + path + ": " + file.errorString();
    return false;
  }
  // The size is checked after the open succeeds, so a missing file reports its open error rather
  // than its size.
  if (file.size() > kMaxFileBytes) {
    error = path + ": larger than 64 MB";
    return false;
  }
  return ParseCsv(file.readAll(), path, header, messages, error);
}

bool ParseCsv(const QByteArray& data, const QString& path, bool header,
              std::vector<TCsvMessage>& messages, QString& error) {
  // Returns false so that each error path can read `return fail(...)`; `line` is the number shown
  // after the path.
  auto fail = [&](int line, const QString& what) {
    error = QString("%1:%2: %3").arg(path).arg(line).arg(what);
    return false;
  };
  // Records, RFC 4180: a quoted field may hold commas, quotes (doubled) and
  // line breaks; CRLF or LF ends a record.
  std::vector<TRecord> records;
  // Counts every LF consumed, including those inside quoted fields, so each record can be stamped
  // with the line it starts on.
  int line = 1;
  qsizetype i = 0;
  const qsizetype n = data.size();
  while (i < n) {
    TRecord record;
    record.line = line;
    const qsizetype start = i;
    TField field;
    bool in_quotes = false, after_quote = false;
    // Leaves `i` on the record's terminator (the LF, or the CR of a CRLF) or at the end of the
    // data.
    for (;; ++i) {
      if (i >= n) {
        // An unclosed quote can only be found at the end of the data, and it is reported at the
        // line where its record began.
        if (in_quotes) return fail(record.line, "a quote is never closed");
        break;
      }
      const char c = data[i];
      if (in_quotes) {
        if (c == '"') {
          // A doubled quote inside quotes is one literal quote, so the second one is skipped.
          if (i + 1 < n && data[i + 1] == '"') {
            field.value += '"';
            ++i;
          } else {
            in_quotes = false;
            after_quote = true;
          }
        } else {
          if (c == '\n') ++line;
          field.value += c;
        }
        continue;
      }
      if (c == ',') {
        record.fields.push_back(std::move(field));
        field = {};
        after_quote = false;
      } else if (c == '\n' || (c == '\r' && i + 1 < n && data[i + 1] == '\n')) {
        break;
      } else if (c == '"' && field.value.isEmpty() && !field.quoted) {
        in_quotes = field.quoted = true;
      } else if (after_quote) {
        return fail(line,
                    "text after a closing quote (a quote inside a "
                    "quoted field is written twice)");
      } else {
        field.value += c;
      }
    }
    // The last field is always pushed, so an empty line becomes one record with one empty field.
    record.fields.push_back(std::move(field));
    // Raw bytes exclude the LF or CRLF; they end in CR only when the data ends with a lone CR.
    record.raw = data.mid(start, i - start);
    // Past the record's end: CRLF or LF.
    if (i < n && data[i] == '\r') ++i;
    if (i < n && data[i] == '\n') ++i, ++line;
    // Checked before the skip test, so a non-UTF-8 byte fails even in a # line; the byte number is
    // 1-based within the record.
    if (const auto bad = Utf8Error(record.raw))
      return fail(record.line,
                  QString("not UTF-8 at byte %1 of the line").arg(*bad + 1));
    // Tested on the raw bytes, so a record holding only spaces or starting with # is dropped
    // whatever its fields are.
    if (record.raw.trimmed().isEmpty() || record.raw.startsWith('#')) continue;
    if (static_cast<int>(records.size()) >= kMaxRecords)
      return fail(record.line,
                  QString("more than %1 records").arg(kMaxRecords));
    records.push_back(std::move(record));
  }
  // Only comments and blank lines, or no bytes at all, are an error; a header row with no data
  // rows still counts as a record and passes.
  if (records.empty()) {
    error = path + ": no records";
    return false;
  }

  // Columns: from a header row, or destination,text.
  std::map<QString, size_t> column;
  size_t first = 0;
  const TRecord& top = records[0];
  // The first record is a header when every field is a known name: "to,text" is taken as a header
  // without `header`, while "111,Hello" is not.
  bool named = true;
  for (const TField& f : top.fields)
    named = named && !Column(f.value).isEmpty();
  if (header || named) {
    // Reached only when `header` forced it or every name is known, so an unknown word here always
    // comes from a forced header.
    for (size_t k = 0; k < top.fields.size(); ++k) {
      const QString c = Column(top.fields[k].value);
      if (c.isEmpty())
        return fail(top.line, QString("unknown column '%1' (to, text, from)")
                                  .arg(QString::fromUtf8(top.fields[k].value)));
      // Aliases count as one column, so "dest,to,text" fails with "column to twice".
      if (column.contains(c))
        return fail(top.line, QString("column %1 twice").arg(c));
      column[c] = k;
    }
    for (const char* want : {"to", "text"})
      if (!column.contains(want))
        return fail(top.line, QString("the header has no %1 column").arg(want));
    first = 1;
  }
  for (size_t r = first; r < records.size(); ++r) {
    const TRecord& rec = records[r];
    TCsvMessage m;
    m.line = rec.line;
    // No header: field 0 is the destination and the text is chosen below.
    if (column.empty()) {
      if (rec.fields.size() < 2) return fail(rec.line, "want destination,text");
      m.to = QString::fromUtf8(rec.fields[0].value);
      // With exactly two fields, or a quoted second field, that field is the text; a quoted text
      // followed by more fields fails.
      if (rec.fields.size() == 2 || rec.fields[1].quoted) {
        if (rec.fields.size() > 2)
          return fail(rec.line, "more than two fields after a quoted text");
        m.text = QString::fromUtf8(rec.fields[1].value);
      } else {
        // Unquoted commas belong to the text, as they always did.
        const qsizetype comma = rec.raw.indexOf(',');
        QByteArray text = rec.raw.mid(comma + 1);
        if (text.endsWith('\r')) text.chop(1);
        m.text = QString::fromUtf8(text);
      }
    } else {
      // Every data record must have exactly as many fields as the header.
      if (rec.fields.size() != top.fields.size())
        return fail(rec.line, QString("%1 fields, the header has %2")
                                  .arg(rec.fields.size())
                                  .arg(top.fields.size()));
      m.to = QString::fromUtf8(rec.fields[column["to"]].value);
      m.text = QString::fromUtf8(rec.fields[column["text"]].value);
      if (column.contains("from"))
        m.from = QString::fromUtf8(rec.fields[column["from"]].value).trimmed();
    }
    // The destination is trimmed in both layouts, so a destination of only spaces fails as empty;
    // the text is never trimmed.
    m.to = m.to.trimmed();
    if (m.to.isEmpty()) return fail(rec.line, "empty destination");
    messages.push_back(std::move(m));
  }
  return true;
}

}  // namespace smppcli
