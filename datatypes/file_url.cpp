/*
 * Turns URL and file text into cells and back: it percent-decodes on the way in, percent-encodes
 * or quotes on mold, and joins path parts. The url half works on UTF-8 bytes, with decode_bytes as
 * the decoder and encode_byte as its inverse, while the file half maps paths to OS names and back.
 * Reading and writing a URL goes straight to the HTTP service when its text matches http; other
 * schemes first become a port through a parser written as a script. url::init must run before
 * file::init, because file! takes its missing actions from url!.
 */
#include "datatypes/file_url.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "datatypes/object.hpp"
#include "datatypes/port.hpp"
#include "datatypes/string.hpp"
#include "datatypes/word.hpp"
#include "runtime/api.hpp"
#include "runtime/io_services.hpp"
#include "runtime/actions.hpp"
#include "runtime/error.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"

namespace qel {

namespace {

// Bit b of kUrlSet[b / 32] is set when byte b (below 128) is in the URL set:
// letters, digits and ! # $ & ' ( ) * + , - . / : = ? @ _ ~.
constexpr bool in_url_set(u32 b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  // The loop also visits the terminating zero of the literal, so the test on c keeps byte 0 out of
  // the set.
  for (char c : "!#$&'()*+,-./:=?@_~") {
    if (c && u32(c) == b) return true;
  }
  return false;
}
constexpr bool in_unreserved_set(u32 b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '.' || b == '_' || b == '~';
}

// Both tables are filled at compile time and have 128 entries, so an index must be checked to be
// below 128 first.
struct Sets {
  bool url[128];
  bool unreserved[128];
  constexpr Sets() : url(), unreserved() {
    for (u32 b = 0; b < 128; ++b) {
      url[b] = in_url_set(b);
      unreserved[b] = in_unreserved_set(b);
    }
  }
};
constexpr Sets kSets;

// Both letter cases are accepted, so %2f and %2F give the same byte, 47. The -1 for other
// characters lets escape_at reject them with a sign test.
i32 hex_value(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte of a "%XX" escape at p (with n bytes left), or -1.
i32 escape_at(const u8* p, std::size_t n) {
  // The length is tested before p is read, so a call with n = 0 at the end of the text is allowed.
  // For "%41" the digits are 4 and 1, giving 4 * 16 + 1 = 65.
  if (n < 3 || p[0] != '%') return -1;
  i32 hi = hex_value(p[1]), lo = hex_value(p[2]);
  return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
}

// Appends one code point per round and moves p past the bytes it used. "%C3%A9" is a two-byte
// sequence: both escapes are gathered in seq, decoded to code point 233, and p moves on by 6.
void decode_bytes(const u8* p, std::size_t n, Cell* out) {
  const u8* end = p + n;
  while (p < end) {
    i32 b = escape_at(p, std::size_t(end - p));
    if (b >= 0) {
      // Below 0xC0 a byte cannot start a multi-byte sequence, so len stays 0 and the byte is
      // appended by its own value.
      u32 len = b >= 0xC0 ? unicode::utf8_lead_length(u8(b)) : 0;
      if (len == 0) {
        // An ASCII or a continuation byte stands for itself.
        string::append_char(out, u32(b));
        p += 3;
        continue;
      }
      // A lead byte: its continuation bytes must be escapes too.
      u8 seq[4] = {u8(b), 0, 0, 0};
      bool complete = true;
      for (u32 k = 1; k < len; ++k) {
        // The remaining count is passed as 0 once the next escape would start past the end. A
        // negative difference converted to size_t would be huge, and escape_at would read outside
        // the buffer.
        i32 c = escape_at(p + 3 * k, p + 3 * k <= end ? std::size_t(end - (p + 3 * k)) : 0);
        // A missing escape answers -1, which is below 0x80, so this one range test rejects both a
        // missing escape and a byte that is no continuation.
        if (c < 0x80 || c > 0xBF) {
          complete = false;
          break;
        }
        seq[k] = u8(c);
      }
      if (complete) {
        i32 cp;
        const u8* after = unicode::fast_decode_utf8_char(seq, seq + len, cp);
        // The sequence counts only if the decoder yields a code point and consumes all len bytes.
        // Otherwise the "%" is appended below and its two digits follow as ordinary characters in
        // later rounds.
        if (cp >= 0 && after == seq + len) {
          string::append_char(out, u32(cp));
          p += 3 * len;
          continue;
        }
      }
      // Not a complete escape: the "%" is plain text.
    }
    // p has no other step on this path, so the loop relies on decode_lenient moving it forward.
    string::append_char(out, unicode::decode_lenient(p, end));
  }
}

// Appends the value's form to out: the text of a string-like value, else the
// form of its type.
void form_into(const Cell* value_in, Cell* out) {
  stack::Mark mark;
  Cell* v = stack::push_cell(value_in);
  // The limit given to form is the largest i32, so in practice the text is not cut.
  if (is_any_string_type(type_of(v))) string::concatenate(out, v);
  else actions::form(v, out, nullptr, 0x7FFFFFFF);
}

// An empty string answers 0, which never equals "/", so url_eval_path needs no separate test for
// an empty parent.
u32 last_char(const Cell* str) {
  u32 n = string::length_from_head(str);
  return n ? string::char_at(str, n - 1) : 0;
}

}  // namespace

namespace url {

bool kept(int mode, u8 byte) {
  // Bytes from 128 up are refused in both modes, so a non-ASCII character has its UTF-8 bytes
  // escaped one by one. The test also keeps the table index in range.
  if (byte >= 128) return false;
  return mode == MODE_UNRESERVED ? kSets.unreserved[byte] : kSets.url[byte];
}

// The text in out has no terminating zero, so callers must use the returned count. "%" is in
// neither set and becomes "%25", which keeps a literal percent sign apart from an escape when the
// text is decoded again.
u32 encode_byte(int mode, u8 byte, char out[3]) {
  if (kept(mode, byte)) {
    out[0] = char(byte);
    return 1;
  }
  const char* hex = string::byte_to_hex(byte);
  out[0] = '%';
  out[1] = hex[0];
  out[2] = hex[1];
  return 3;
}

void encode(const Cell* str, Cell* out, int mode) {
  std::string text = string::to_utf8(str);
  char esc[3];
  for (unsigned char b : text) {
    u32 n = encode_byte(mode, b, esc);
    string::append_ascii(out, esc, n);
  }
}

void decode(const Cell* str, Cell* out) {
  // The input is held in a separate UTF-8 string, so growing out cannot disturb the bytes being
  // decoded.
  std::string text = string::to_utf8(str);
  decode_bytes(reinterpret_cast<const u8*>(text.data()), text.size(), out);
}

Cell* load(const u8* bytes, u32 length) {
  std::vector<u8> copy(bytes, bytes + length);  // the bytes may lie in a buffer that moves
  Cell* out = make_none(stack::push());
  // Each decoded code point uses up at least one input byte, so length is a sufficient starting
  // size. Empty input still asks for 1.
  string::make_at(out, length ? length : 1, 1, TYPE_URL);
  decode_bytes(copy.data(), copy.size(), out);
  return out;
}

Cell* push(const Cell* u) { return stack::push_cell(u); }

namespace {

// scheme://host[:port]/part/part#issue from a block.
Cell* compose(Cell* block) {
  Cell* out = make_none(stack::push());
  string::make_at(out, 32, 1, TYPE_URL);
  u32 node = series_node(block);
  u32 count = mem::buffer_of(node)->used() / sizeof(Cell);
  u32 i = series_index(block) < 0 ? 0 : u32(series_index(block));
  // A block with nothing left at its index has no scheme to start from, so it is an error rather
  // than an empty URL.
  if (i >= count) {
    Cell t;
    make_datatype(&t, TYPE_URL);
    fire(Err::script_bad_to_arg, &t, block);
  }
  // The buffer is looked up again through its node at each access and the item is copied out,
  // because forming an item may allocate or run code that changes the block. For the same reason
  // the count is read afresh.
  auto item = [&](u32 k) { return mem::buffer_of(node)->cells()[k]; };
  auto count_now = [&] { return mem::buffer_of(node)->used() / sizeof(Cell); };
  Cell scheme = item(i++);
  form_into(&scheme, out);
  string::append_ascii(out, "://");
  if (i < count_now()) {
    Cell host = item(i++);
    form_into(&host, out);
  }
  // An integer is a port only directly after the host; further on it is formed as a path part.
  if (i < count_now() && type_of(mem::buffer_of(node)->cells() + i) == TYPE_INTEGER) {
    Cell port = item(i++);
    string::append_ascii(out, ":");
    string::append_ascii(out, std::to_string(int_of(&port)).c_str());
    if (i >= count_now()) return out;
  }
  string::append_ascii(out, "/");
  for (; i < count_now(); ++i) {
    Cell part = item(i);
    form_into(&part, out);
    // The separator depends on the type of the item that follows, so it is written one step ahead
    // and the last item gets none.
    if (i + 1 < count_now()) {
      string::append_ascii(out, type_of(mem::buffer_of(node)->cells() + i + 1) == TYPE_ISSUE ? "#" : "/");
    }
  }
  return out;
}

// Borrows the handler of string! but passes the requested type along, so that the handler knows
// which type to produce. The table is read at call time, and an empty entry is reported as a bad
// argument.
Cell* string_action(Action a, Cell* proto, Cell* spec, Type type) {
  auto h = reinterpret_cast<act::Make>(types::table[TYPE_STRING][a]);
  if (!h) {
    Cell t;
    make_datatype(&t, type);
    fire(a == ACT_make ? Err::script_bad_make_arg : Err::script_bad_to_arg, &t, spec);
  }
  return h(proto, spec, type);
}

Cell* url_make(Cell* proto, Cell* spec, Type type) {
  // file! inherits this handler, so the type is tested as well: only a url! is composed from a
  // block.
  if (type == TYPE_URL && is_any_block_type(type_of(spec))) return compose(spec);
  return string_action(ACT_make, proto, spec, type);
}

Cell* url_to(Cell* proto, Cell* spec, Type type) {
  if (type == TYPE_URL && is_any_block_type(type_of(spec))) return compose(spec);
  return string_action(ACT_to, proto, spec, type);
}

i32 url_mold(Cell* v, Cell* buffer, bool, bool, bool, Cell* arg, i32 limit, i32) {
  std::string text = string::to_utf8(v);
  char esc[3];
  for (unsigned char b : text) {
    // The limit counts only when arg is given, and it is tested before each byte, so an escape is
    // written whole. With 1 left, an escape brings the limit to -2.
    if (arg && limit <= 0) break;
    u32 n = encode_byte(MODE_URL, b, esc);
    string::append_ascii(buffer, esc, n);
    limit -= i32(n);
  }
  return limit;
}

// parent/element: a new value of the parent's type, the parent's text and
// the element's form joined by exactly one "/". The parent never changes.
Cell* url_eval_path(Cell* parent, Cell* element, Cell* value, const PathStep&) {
  // A value means that the path is being assigned to, which is refused.
  if (value) fire(Err::script_bad_path_set, element, value);
  stack::Mark mark;
  Cell* result = make_none(stack::push());
  u32 unit = mem::buffer_of(series_node(parent))->unit();
  string::make_at(result, string::length_from_index(parent) + 16, unit ? unit : 1,
                  type_of(parent));
  string::concatenate(result, parent);
  Cell* item = stack::push_cell(element);
  // With a get-word, as in u/:name, the value of the word is joined instead of its name.
  if (type_of(item) == TYPE_GET_WORD) copy_cell(word::get_value_cell(item), item);
  Cell* text = make_none(stack::push());
  string::make_at(text, 16, 1);
  form_into(item, text);
  // "a/" with "/b" skips the second slash by moving the index of text to 1, "a" with "b" gets one
  // added, and with a slash on just one side the texts are joined as they are. The result is "a/b"
  // each time.
  bool parent_slash = last_char(result) == '/';
  bool element_slash = string::length_from_head(text) > 0 && string::char_at(text, 0) == '/';
  if (!parent_slash && !element_slash) string::append_char(result, '/');
  if (parent_slash && element_slash) set_series_index(text, 1);
  string::concatenate(result, text);
  return mark.keep(result);
}

// A URL of any scheme but the HTTP ones, as a port of the scheme that a
// script registered in system/schemes: the library's URL parser takes it
// apart (an answer that is no object is an invalid URL) and port! makes the
// port, which raises unknown-scheme when no such scheme is registered.
Cell* to_port(const Cell* url_in) {
  stack::Mark mark;
  Cell* url = stack::push_cell(url_in);
  Cell* parser = stack::push_cell(word::get_value_cell(intern_word("url-parser")));
  if (type_of(parser) != TYPE_OBJECT) fire(Err::internal_not_done);
  Cell* fn = stack::push_cell(object::get_word_cell(parser, intern_word("parse-url")));
  // The URL and the logic value pushed next lie side by side on the stack, so args can be passed
  // as an array of two arguments.
  Cell* args = stack::push_cell(url);
  make_logic(stack::push(), false);  // no /throw-error
  Cell* parts = make_none(stack::push());
  api::CallOptions options;
  options.name = stack::push_cell(intern_word("parse-url"));
  options.refinements = true;
  // The outcome of the call is checked before parts is looked at, so an error in the script is not
  // mistaken for an invalid URL.
  api::check(api::invoke(fn, args, 2, parts, options));
  if (type_of(parts) != TYPE_OBJECT) fire(Err::script_invalid_arg, url);
  return mark.keep(port::make(parts));
}

bool http_scheme(const Cell* url) { return string::match_bytes(url, "http"); }

Cell* url_read(Cell* source, Cell* part, Cell* seek, bool binary, bool lines, bool info, Cell* as) {
  if (http_scheme(source)) return io_services::services.url_read(source, part, seek, binary, lines, info, as);
  stack::Mark mark;
  Cell* port = to_port(source);
  return mark.keep(port::read(port, part, seek, binary, lines, info, as));
}

Cell* url_write(Cell* dest, Cell* data, bool binary, bool lines, bool info, bool append, Cell* part,
                Cell* seek, Cell* allow, Cell* as) {
  if (http_scheme(dest)) {
    return io_services::services.url_write(dest, data, binary, lines, info, append, part, seek, allow, as);
  }
  stack::Mark mark;
  Cell* port = to_port(dest);
  return mark.keep(port::write(port, data, binary, lines, info, append, part, seek, allow, as));
}

// open of a URL opens the port of its scheme (HTTP is no port scheme).
Cell* url_open(Cell* url, bool new_, bool read, bool write, bool seek, Cell* allow) {
  stack::Mark mark;
  Cell* port = to_port(url);
  return mark.keep(port::open(port, new_, read, write, seek, allow));
}

}  // namespace

void init() {
  // The table starts with no actions at all. Entries set to {} below are inherited from string!,
  // and those not mentioned stay unavailable for url!.
  ActionTable t = no_actions();
  t.make = url_make;
  t.to = url_to;
  t.form = {};
  t.mold = url_mold;
  t.eval_path = url_eval_path;
  t.read = url_read;
  t.write = url_write;
  t.open = url_open;
  t.compare = {};
  t.append = {}; t.at = {}; t.back = {}; t.change = {}; t.clear = {}; t.copy = {};
  t.find = {}; t.head = {}; t.head_q = {}; t.index_q = {}; t.insert = {}; t.length_q = {};
  t.move = {}; t.next = {}; t.pick = {}; t.poke = {};
  t.remove = {}; t.reverse = {}; t.select = {};
  t.skip = {}; t.swap = {}; t.tail = {}; t.tail_q = {}; t.take = {};
  t.modify = {};
  types::register_datatype({TYPE_URL, TYPE_STRING, "url!", t});
}

}  // namespace url

namespace file {

namespace {

i32 file_mold(Cell* v, Cell* buffer, bool, bool, bool, Cell* arg, i32 limit, i32) {
  // char_at counts from the head of the string, so the index is recovered as the full length minus
  // the length left after it.
  u32 start = u32(string::length_from_head(v) - string::length_from_index(v));
  u32 n = string::length_from_index(v);
  if (arg && limit >= 0 && u32(limit) < n) n = u32(limit);
  string::append_ascii(buffer, "%");
  if (n == 0) {
    string::append_ascii(buffer, "\"\"");
    // An empty path is written as %"" because a lone percent sign would name nothing; that is 3
    // characters.
    return limit - 3;
  }
  // A path that the bare notation cannot hold is written in double quotes,
  // with the caret escapes the lexer reads there: control characters, DEL,
  // lone surrogates (the bytes of a name that is not UTF-8), the caret and
  // the double quote, so that the molded text loads back as the same file.
  auto escaped = [](u32 cp) {
    return cp < 32 || cp == '^' || cp == '"' || cp == 127 || (cp >= 128 && cp <= 159) ||
           (cp >= 0xD800 && cp <= 0xDFFF);
  };
  bool quote = false;
  for (u32 i = 0; i < n && !quote; ++i) {
    u32 cp = string::char_at(v, start + i);
    // A space is below 127 and not in the URL set, so "a b" is quoted. Letters from 160 up stay
    // bare. The comparison with 127 comes first because it keeps the table index in range.
    quote = (cp < 127 && !kSets.url[cp]) || escaped(cp);
  }
  // Escapes vary in length, so the characters used are measured in the buffer afterwards. The mark
  // is taken after the "%", which the final - 1 accounts for: %"a b" measures 5 and uses up 6.
  u32 before = string::length_from_head(buffer);
  if (quote) string::append_ascii(buffer, "\"");
  for (u32 i = 0; i < n; ++i) {
    u32 cp = string::char_at(v, start + i);
    // The first three branches take only characters that escaped accepts, and one of those has
    // already switched quote on, so no escape is written outside quotes.
    if (cp == '"') string::append_ascii(buffer, "^(22)");
    else if (cp == '^') string::append_ascii(buffer, "^^");
    else if (escaped(cp)) string::mold_char(buffer, cp, string::MOLD_ESCAPES, false);
    else string::append_char(buffer, cp);
  }
  if (quote) string::append_ascii(buffer, "\"");
  return limit - i32(string::length_from_head(buffer) - before) - 1;
}

}  // namespace

void init() {
  ActionTable t;  // everything from url! ...
  t.mold = file_mold;
  // ... but the file services.
  t.open = nullptr;
  // The service pointers are copied here, so they must be set before this runs. The url! handlers
  // look up theirs at each call instead.
  t.read = io_services::services.file_read;
  t.write = io_services::services.file_write;
  t.delete_ = io_services::services.file_delete;
  t.query = io_services::services.file_query;
  t.rename = io_services::services.file_rename;
  types::register_datatype({TYPE_FILE, TYPE_URL, "file!", t});
}

Cell* get_current_dir(Cell* out) {
  std::vector<char> buf(256);
  while (!::getcwd(buf.data(), buf.size())) {
    // ERANGE means that the buffer is too small, so it is doubled from 256 and tried again.
    // Another error, such as a removed directory, would repeat forever, so the root stands in for
    // it.
    if (errno != ERANGE) {
      buf.assign({'/', 0});
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::string dir(buf.data());
  // The root already ends with a slash; adding another would give "//".
  if (dir.empty() || dir.back() != '/') dir += '/';
  return string::load_at(reinterpret_cast<const u8*>(dir.data()), u32(dir.size()), out,
                         string::Encoding::utf8);
}

void to_os_path(const Cell* file, Cell* out, bool full) {
  stack::Mark mark;
  Cell* f = stack::push_cell(file);
  // The length is tested first, so an empty path counts as relative without a character being
  // read.
  bool relative = string::length_from_index(f) == 0 ||
                  string::char_at(f, u32(string::length_from_head(f) -
                                         string::length_from_index(f))) != '/';
  if (full && relative) {
    Cell* dir = make_none(stack::push());
    get_current_dir(dir);
    // The directory ends with "/", so plain joining is enough: "src/a" under "/home/" becomes
    // "/home/src/a".
    string::concatenate(out, dir);
  }
  string::concatenate(out, f);
}

std::string to_local_path(const Cell* file) {
  stack::Mark mark;
  Cell* f = stack::push_cell(file);
  Cell* out = make_none(stack::push());
  string::make_at(out, string::length_from_index(f) + 1, 1);
  to_os_path(f, out, false);
  std::string path;
  u32 n = string::length_from_head(out);
  path.reserve(n);
  for (u32 i = 0; i < n; ++i) {
    u32 cp = string::char_at(out, i);
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      // Undoes the mapping of load_os_name: U+DCFF gives byte FF again. Encoding the code point as
      // UTF-8 would produce a different name, and the system call would miss the file.
      path.push_back(char(cp - 0xDC00));
      continue;
    }
    u8 seq[4];
    path.append(reinterpret_cast<const char*>(seq), unicode::encode_utf8_char(cp, seq));
  }
  return path;
}

Cell* load_os_name(const u8* bytes, u32 length) {
  std::vector<u32> cps;
  cps.reserve(length);
  for (const u8* p = bytes; p < bytes + length;) {
    i32 cp;
    const u8* next = unicode::fast_decode_utf8_char(p, bytes + length, cp);
    if (cp < 0) {
      cps.push_back(0xDC00 + *p);  // only bytes 80 to FF break the encoding
      // Only the offending byte is passed over, so decoding resumes at the very next one. The
      // bytes 61 FF 62 give "a", U+DCFF and "b".
      next = p + 1;
    }
    else cps.push_back(u32(cp));
    p = next;
  }
  Cell* f = make_none(stack::push());
  string::make_at(f, length ? length : 1, 1, TYPE_FILE);
  string::append_code_points(f, cps.data(), cps.size());
  return f;
}

Cell* load(const u8* bytes, u32 length, bool utf16) {
  Cell* f = string::load(bytes, length, utf16 ? string::Encoding::utf16le : string::Encoding::utf8);
  // The text is loaded as a string and only its type is changed, so, unlike in url::load, a "%20"
  // in a path stays as three characters.
  return set_type(f, TYPE_FILE);
}

Cell* push(const Cell* f) { return stack::push_cell(f); }

}  // namespace file

}  // namespace qel
