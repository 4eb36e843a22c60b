// The lexer's tables, as data.
//
// byte_classes maps every byte to its class (low byte) and flag bits; the
// scan loop ORs the flags of a token's bytes so that the token functions
// know, without reading the token again, whether it holds a '#', a quote, a
// colon, an exponent letter, a sign, a caret escape, a multi-byte UTF-8 lead
// and so on.
//
// transitions[state][class] is the next state. The scanning states
// (ScanState, lexer_state.hpp) read on; a final state, ends(kind), ends the
// token (the byte that led there is not part of it) and names its kind.
// Column C_EOF is also the column taken at the end of the input, so every
// state must end the token there.
//
// Each row is written as its most common target followed by the exceptions,
// the classes named as they appear in the source text.
#include <array>
#include <initializer_list>

#include "eval/lexer_state.hpp"

namespace qel::lexer {

namespace {

// ---- byte classes ------------------------------------------------------------------

struct ByteRange {
  // Both bounds are inclusive, so the last range can end at 0xFF and still fit a u8.
  u8 first, last;
  u8 cls;
  // These bits are OR-ed with cls into one u32, so they must stay clear of the low byte that
  // class_of masks out. The byte e, for example, gets 0x11 | F_EXP = 0x1000011.
  u32 flags;
};

// Rows must stay in ascending byte order, because make_byte_classes walks them with a running
// position. Letters get a class of their own only where a row of the transitions treats them
// apart: T but not t, h but not H, x in both cases, and A-F split by case. A zero byte has the
// class C_EOF, so inside the input it ends a token just as the end of the input does.
constexpr ByteRange kByteRanges[] = {
    {0x00, 0x00, C_EOF, F_NUL},
    {0x01, 0x08, C_CTRL, 0},
    {0x09, 0x09, C_BLANK, 0},
    {0x0A, 0x0A, C_LF, 0},
    {0x0B, 0x0C, C_CTRL, 0},
    {0x0D, 0x0D, C_BLANK, 0},
    {0x0E, 0x1F, C_CTRL, 0},
    {0x20, 0x20, C_BLANK, 0},
    {0x21, 0x21, C_LETTER, 0},       // !
    {0x22, 0x22, C_DQUOTE, 0},
    {0x23, 0x23, C_SHARP, F_SHARP},
    {0x24, 0x24, C_DOLLAR, 0},
    {0x25, 0x25, C_PERCENT, F_PERCENT},
    {0x26, 0x26, C_LETTER, 0},       // &
    {0x27, 0x27, C_QUOTE, F_QUOTE},
    {0x28, 0x28, C_PAREN_OPEN, 0},
    {0x29, 0x29, C_PAREN_CLOSE, 0},
    {0x2A, 0x2A, C_LETTER, 0},       // *
    {0x2B, 0x2B, C_PLUS, F_SIGN},
    {0x2C, 0x2C, C_COMMA, F_COMMA},
    {0x2D, 0x2D, C_MINUS, F_SIGN},
    {0x2E, 0x2E, C_DOT, F_DOT},
    {0x2F, 0x2F, C_SLASH, 0},
    {0x30, 0x30, C_ZERO, 0},
    {0x31, 0x39, C_DIGIT, 0},
    {0x3A, 0x3A, C_COLON, F_COLON},
    {0x3B, 0x3B, C_SEMICOLON, 0},
    {0x3C, 0x3C, C_LESS, F_LESS},
    {0x3D, 0x3D, C_EQUAL, 0},
    {0x3E, 0x3E, C_GREATER, F_GREATER},
    {0x3F, 0x3F, C_LETTER, 0},       // ?
    {0x40, 0x40, C_AT, 0},
    {0x41, 0x44, C_HEX_UP, 0},       // A-D
    {0x45, 0x45, C_E_UP, F_EXP},     // E
    {0x46, 0x46, C_HEX_UP, 0},       // F
    {0x47, 0x53, C_LETTER, 0},       // G-S
    {0x54, 0x54, C_T, 0},            // T
    {0x55, 0x57, C_LETTER, 0},       // U-W
    {0x58, 0x58, C_X, 0},            // X
    {0x59, 0x5A, C_LETTER, 0},       // Y Z
    {0x5B, 0x5B, C_BLOCK_OPEN, 0},
    {0x5C, 0x5C, C_BACKSLASH, 0},
    {0x5D, 0x5D, C_BLOCK_CLOSE, 0},
    {0x5E, 0x5E, C_CARET, F_CARET},
    {0x5F, 0x60, C_LETTER, 0},       // _ `
    {0x61, 0x64, C_HEX_LOW, 0},      // a-d
    {0x65, 0x65, C_E_LOW, F_EXP},    // e
    {0x66, 0x66, C_HEX_LOW, 0},      // f
    {0x67, 0x67, C_LETTER, 0},       // g
    {0x68, 0x68, C_H, 0},            // h
    {0x69, 0x77, C_LETTER, 0},       // i-w
    {0x78, 0x78, C_X, 0},            // x
    {0x79, 0x7A, C_LETTER, 0},       // y z
    {0x7B, 0x7B, C_BRACE_OPEN, 0},
    {0x7C, 0x7C, C_LETTER, 0},       // |
    {0x7D, 0x7D, C_BRACE_CLOSE, 0},
    {0x7E, 0x7E, C_LETTER, 0},       // ~
    {0x7F, 0xBF, C_CONT, 0},         // DEL and UTF-8 continuation bytes
    {0xC0, 0xC1, C_BAD, 0},          // never valid in UTF-8
    {0xC2, 0xEF, C_LETTER, F_UTF8},
    {0xF0, 0xF7, C_LETTER, F_UTF8_4},
    {0xF8, 0xFF, C_BAD, 0},
};

// Runs only in a constant expression, where reaching a throw is a compile error. That is how the
// order of kByteRanges is enforced without any cost at run time.
constexpr ByteClassTable make_byte_classes() {
  ByteClassTable t{};
  // The first byte not yet covered. It is an int because it reaches 256 after the last range,
  // which a u8 would wrap to 0.
  int next = 0;
  for (const ByteRange& r : kByteRanges) {
    // The ranges cover every byte once, in order (a gap or an overlap does
    // not compile: the check below makes the constant expression fail).
    if (r.first != next) throw "byte ranges out of order";
    // The counter is an int as well: for the range that ends at 0xFF, a u8 would never exceed
    // r.last and the loop would not end.
    for (int b = r.first; b <= r.last; ++b) t.entries[b] = r.cls | r.flags;
    next = r.last + 1;
  }
  // The test inside the loop only sees gaps before a range. This one catches bytes missing after
  // the last range.
  if (next != 256) throw "byte ranges incomplete";
  return t;
}


// ---- transitions ---------------------------------------------------------------------

// Class names as the rows below use them.
constexpr u8 blank = C_BLANK, LF = C_LF, d1_9 = C_DIGIT, d0 = C_ZERO, bopen = C_BLOCK_OPEN,
             bclose = C_BLOCK_CLOSE, popen = C_PAREN_OPEN, pclose = C_PAREN_CLOSE,
             cbopen = C_BRACE_OPEN, cbclose = C_BRACE_CLOSE, dq = C_DQUOTE, sharp = C_SHARP,
             quote = C_QUOTE, colon = C_COLON, x = C_X, T = C_T, h = C_H, e = C_E_LOW,
             E = C_E_UP, a_f = C_HEX_LOW, A_F = C_HEX_UP, slash = C_SLASH,
             bslash = C_BACKSLASH, less = C_LESS, greater = C_GREATER, equal = C_EQUAL,
             percent = C_PERCENT, comma = C_COMMA, semi = C_SEMICOLON, at = C_AT, dot = C_DOT,
             dollar = C_DOLLAR, plus = C_PLUS, minus = C_MINUS, caret = C_CARET, ctl = C_CTRL,
             cont = C_CONT, letter = C_LETTER, bad = C_BAD, NUL = C_EOF;

// The list refers to an array that lives only as long as the call to row it is written in, so an
// Exception must not be kept after that.
struct Exception {
  std::initializer_list<u8> classes;
  u8 target;
};

// Fills the whole row first and then overwrites single columns, so a class named twice takes its
// later target. A class that no exception names silently takes the common target; when a class is
// added, each row has to be checked for whether that default suits it.
constexpr void row(TransitionTable& t, int state, u8 most, std::initializer_list<Exception> ex) {
  for (int c = 0; c < CLASS_COUNT; ++c) t.next[state][c] = most;
  for (const Exception& x : ex) {
    for (u8 c : x.classes) t.next[state][c] = x.target;
  }
}

// The order of the rows does not matter, since each call writes only its own state. A state left
// without a row would keep zeros, which is S_START in each column; eof_column_is_final then
// refuses to compile, because S_START is not a final state.
constexpr TransitionTable make_transitions() {
  TransitionTable t{};
  // Only capital A-F lead to S_HEX_WORD; lowercase hex letters, x, T and h fall to the common
  // target and begin a plain word. Brackets, parens and the opening brace end at once as tokens of
  // their own, so the text inside them is read as separate tokens.
  row(t, S_START, S_WORD,
      {{{blank, LF, ctl}, S_START},
       {{d1_9, d0}, S_DIGITS},
       {{bopen}, ends(K_BLOCK_OPEN)},
       {{bclose}, ends(K_BLOCK_CLOSE)},
       {{popen}, ends(K_PAREN_OPEN)},
       {{pclose}, ends(K_PAREN_CLOSE)},
       {{cbopen}, ends(K_MSTRING_OPEN)},
       {{cbclose, bslash, cont, bad}, ends(K_ERROR)},
       {{dq}, S_STRING},
       {{sharp}, S_AFTER_SHARP},
       {{quote, colon}, S_AFTER_QUOTE},
       {{E, A_F}, S_HEX_WORD},
       {{slash}, S_AFTER_SLASH},
       {{less}, S_AFTER_LESS},
       {{equal}, S_AFTER_EQUAL},
       {{percent}, S_AFTER_PERCENT},
       {{comma}, ends(K_COMMA)},
       {{semi}, S_COMMENT},
       {{at}, S_REF},
       {{dot}, S_AFTER_DOT},
       {{dollar}, S_MONEY_DOLLAR},
       {{plus, minus}, S_SIGN},
       {{NUL}, ends(K_EOF)}});
  // The line feed ends the comment without belonging to it. The end of the input ends it normally
  // too, so a last line needs no line feed.
  row(t, S_COMMENT, S_COMMENT, {{{LF, NUL}, ends(K_COMMENT)}, {{bad}, ends(K_ERROR)}});
  // A line feed is an error here, unlike in S_MSTRING: a quoted string has to close on its line.
  row(t, S_STRING, S_STRING,
      {{{LF, bad, NUL}, ends(K_ERROR)}, {{dq}, ends(K_STRING)}, {{caret}, S_STRING_ESCAPE}});
  // Whatever byte follows the caret is taken without looking at its meaning, so ^" does not close
  // the string. Decoding the escape is left to later code.
  row(t, S_STRING_ESCAPE, S_STRING, {{{bad, NUL}, ends(K_ERROR)}});
  // A state table cannot count depth, so each brace, nested or not, ends a token, and the nesting
  // has to be tracked outside the machine. A brace after a caret goes through S_MSTRING_ESCAPE and
  // is plain text. Reaching the end of the input here means the string was never closed, hence the
  // error.
  row(t, S_MSTRING, S_MSTRING,
      {{{cbopen}, ends(K_MSTRING_OPEN)},
       {{cbclose}, ends(K_MSTRING_CLOSE)},
       {{caret}, S_MSTRING_ESCAPE},
       {{bad, NUL}, ends(K_ERROR)}});
  row(t, S_MSTRING_ESCAPE, S_MSTRING, {{{bad, NUL}, ends(K_ERROR)}});
  // The percent sign is a word when a delimiter follows and otherwise opens a file name, a quoted
  // file name or a raw string, depending on the next byte.
  row(t, S_AFTER_PERCENT, S_FILE,
      {{{blank, LF, bopen, bclose, popen, pclose, cbclose, semi, at, ctl, NUL}, ends(K_WORD)},
       {{cbopen}, S_RAW},
       {{dq}, S_QUOTED_FILE},
       {{colon}, S_QUOTE_PERCENT_RUN},
       {{percent}, S_PERCENT_RUN},
       {{bad}, ends(K_ERROR)}});
  // A slash is part of the name, so a whole path of directories is one file token; a colon ends
  // it. A double quote in the middle of a name is an error rather than a delimiter.
  row(t, S_FILE, S_FILE,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, colon, semi, at, NUL},
        ends(K_FILE)},
       {{dq, bad}, ends(K_ERROR)}});
  // There is no escape state for this form: a caret is ordinary text here, and the first double
  // quote closes the name.
  row(t, S_QUOTED_FILE, S_QUOTED_FILE, {{{LF, bad, NUL}, ends(K_ERROR)}, {{dq}, ends(K_FILE)}});
  // The length of the run is not remembered: %{ and %%{ both arrive in S_RAW, so comparing the
  // opening run with the closing one cannot be done by this table.
  row(t, S_PERCENT_RUN, S_FILE,
      {{{blank, LF, bopen, bclose, popen, pclose, cbclose, dq, bslash, semi, ctl, NUL},
        ends(K_WORD)},
       {{cbopen}, S_RAW},
       {{percent}, S_PERCENT_RUN},
       {{bad}, ends(K_ERROR)}});
  // A raw string has no caret escapes and no nesting; only a closing brace is looked at. In
  // %{a}%b}% followed by a blank, the first }% reaches S_RAW_CLOSE, but b leads back to S_RAW; the
  // second }% is followed by the blank and gives K_RAWSTRING.
  row(t, S_RAW, S_RAW, {{{cbclose}, S_RAW_BRACE}, {{bad, NUL}, ends(K_ERROR)}});
  // A further closing brace stays in this state, so in }}% the last brace is the one that counts
  // as the possible close.
  row(t, S_RAW_BRACE, S_RAW,
      {{{cbclose}, S_RAW_BRACE}, {{percent}, S_RAW_CLOSE}, {{bad, NUL}, ends(K_ERROR)}});
  // A '}' and a run of '%' that no delimiter follows are text.
  row(t, S_RAW_CLOSE, S_RAW,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, dq, less, semi, ctl, NUL},
        ends(K_RAWSTRING)},
       {{cbclose}, S_RAW_BRACE},
       {{percent}, S_RAW_CLOSE},
       {{bad}, ends(K_ERROR)}});
  // A lone slash before a delimiter is a word, a second slash starts an operator-like run, and
  // nearly anything else, digits included, begins a refinement.
  row(t, S_AFTER_SLASH, S_REFINEMENT,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, sharp, semi, at, ctl, NUL},
        ends(K_WORD)},
       {{colon}, S_WORD_COLON},
       {{slash}, S_SLASH_RUN},
       {{comma, bad}, ends(K_ERROR)}});
  // A slash ends the refinement instead of opening a path, so /a/b gives /a and then a new token
  // at the second slash.
  row(t, S_REFINEMENT, S_REFINEMENT,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, slash, semi, at, ctl, NUL},
        ends(K_REFINEMENT)},
       {{colon, comma, bad}, ends(K_ERROR)}});
  row(t, S_SLASH_RUN, S_WORD,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, sharp, semi, at, ctl, NUL},
        ends(K_WORD)},
       {{slash}, S_SLASH_RUN},
       {{percent, comma, dollar, bad}, ends(K_ERROR)}});
  // Also entered from S_DIGITS, which is how a base may stand before a binary: in 16#{FF} the
  // digits lead to S_DIGITS, the sharp comes here, the brace goes to S_BINARY and the closing
  // brace gives K_BINARY.
  row(t, S_AFTER_SHARP, S_ISSUE,
      {{{blank, LF, bclose, pclose, cbclose, colon, less, greater, comma, bad}, ends(K_ERROR)},
       {{bopen}, ends(K_MAP_OPEN)},
       {{popen}, S_CONSTRUCT},
       {{cbopen}, S_BINARY},
       {{dq}, S_CHAR},
       {{semi, at, ctl, NUL}, ends(K_ISSUE)}});
  // The allowed bytes are the union of what any base could use: all letters, digits, plus, slash
  // and equal, with blanks and line feeds between them. Whether the digits fit the base is not
  // checked by this row.
  row(t, S_BINARY, ends(K_ERROR),
      {{{blank, LF, d1_9, d0, x, T, h, e, E, a_f, A_F, slash, equal, plus, letter}, S_BINARY},
       {{cbclose}, ends(K_BINARY)},
       {{semi}, S_BINARY_COMMENT}});
  // The line feed returns to the binary, so a closing brace inside the comment does not end the
  // literal.
  row(t, S_BINARY_COMMENT, S_BINARY_COMMENT, {{{LF}, S_BINARY}, {{bad, NUL}, ends(K_ERROR)}});
  // Any number of bytes is read up to the closing quote, so this row does not ensure that the text
  // is exactly one character.
  row(t, S_CHAR, S_CHAR,
      {{{dq}, ends(K_CHAR)}, {{caret}, S_CHAR_ESCAPE}, {{bad, NUL}, ends(K_ERROR)}});
  row(t, S_CHAR_ESCAPE, S_CHAR, {{{bad, NUL}, ends(K_ERROR)}});
  // Reads up to the first closing paren; parens and quotes inside get no special treatment.
  row(t, S_CONSTRUCT, S_CONSTRUCT, {{{pclose}, ends(K_CONSTRUCT)}, {{bad, NUL}, ends(K_ERROR)}});
  row(t, S_ISSUE, S_ISSUE,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, semi, at, ctl, NUL},
        ends(K_ISSUE)},
       {{colon, slash, bad}, ends(K_ERROR)}});
  // Decides from the first byte after the digits what the number becomes. A quote stays here as a
  // digit separator, as in 1'000. A slash or minus means a date, so 1/2 is not read as two
  // integers. The letter e can only be an exponent, while E might be a hex digit and goes to
  // S_DIGITS_E; the other capitals A-F leave hex as the only possibility.
  row(t, S_DIGITS, ends(K_INTEGER),
      {{{d1_9, d0, quote}, S_DIGITS},
       {{sharp}, S_AFTER_SHARP},
       {{colon}, S_TIME_COLON},
       {{x}, S_PAIR_X},
       {{T, slash, minus}, S_DATE},
       {{h}, S_DIGITS_H},
       {{e}, S_EXPONENT},
       {{E}, S_DIGITS_E},
       {{a_f, bslash, greater, equal, dollar, plus, caret, cont, letter, bad}, ends(K_ERROR)},
       {{A_F}, S_HEX_DIGITS},
       {{percent}, ends(K_PERCENT)},
       {{at}, S_EMAIL},
       {{dot}, S_DIGITS_DOT}});
  // A number such as 1. is already a complete float, so delimiters end it here. A sharp is
  // accepted only at this point, directly after the dot.
  row(t, S_DIGITS_DOT, ends(K_ERROR),
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, slash, less, comma, semi,
         ctl, NUL},
        ends(K_FLOAT)},
       {{d1_9, d0, quote}, S_FRACTION},
       {{sharp}, S_SPECIAL_FLOAT},
       {{x}, S_PAIR_X},
       {{e, E}, S_EXPONENT},
       {{percent}, ends(K_PERCENT)}});
  // A second dot turns the text into a tuple: 1.2.3 passes S_DIGITS, S_DIGITS_DOT and S_FRACTION
  // before it reaches S_TUPLE.
  row(t, S_FRACTION, ends(K_FLOAT),
      {{{d1_9, d0, quote}, S_FRACTION},
       {{sharp, T, h, a_f, A_F, bslash, greater, equal, dollar, plus, minus, caret, cont, letter,
         bad},
        ends(K_ERROR)},
       {{x}, S_PAIR_X},
       {{e, E}, S_EXPONENT},
       {{percent}, ends(K_PERCENT)},
       {{at}, S_EMAIL},
       {{dot}, S_TUPLE}});
  // Looser than a valid exponent: signs and digits may come in any order, and none need follow the
  // letter. float_automaton is stricter: 1e+ ends as K_FLOAT here, but the automaton goes 0, 1, 6,
  // 7 and rejects at the end of the text.
  row(t, S_EXPONENT, ends(K_ERROR),
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, colon, slash, less, comma,
         semi, ctl, NUL},
        ends(K_FLOAT)},
       {{d1_9, d0, plus, minus}, S_EXPONENT},
       {{at}, S_EMAIL}});
  // Keeps both readings open until a later byte settles them: 12E3 before a blank is a float,
  // 12E3h goes to S_DIGITS_H and ends as K_HEX, and 12E+3 moves to S_EXPONENT, since a sign rules
  // out hex.
  row(t, S_DIGITS_E, ends(K_FLOAT),
      {{{d1_9, d0}, S_DIGITS_E},
       {{sharp, quote, x, T, e, a_f, bslash, greater, equal, semi, dollar, caret, cont, letter,
         bad},
        ends(K_ERROR)},
       {{h}, S_DIGITS_H},
       {{E, A_F}, S_HEX_WORD},
       {{percent}, ends(K_PERCENT)},
       {{at}, S_EMAIL},
       {{dot}, S_TUPLE},
       {{plus, minus}, S_EXPONENT}});
  // Letters and signs are only gathered until a delimiter; their spelling is not checked by this
  // row.
  row(t, S_SPECIAL_FLOAT, ends(K_FLOAT_SPECIAL),
      {{{d1_9}, ends(K_FLOAT)},
       {{sharp, quote, colon, percent, at, dollar, caret, bad}, ends(K_ERROR)},
       {{x, T, h, e, E, a_f, A_F, greater, equal, dot, plus, minus, cont, letter},
        S_SPECIAL_FLOAT}});
  // Neither the number of parts, their range nor empty parts between two dots are checked here.
  row(t, S_TUPLE, ends(K_ERROR),
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, colon, slash, less, semi,
         ctl, NUL},
        ends(K_TUPLE)},
       {{d1_9, d0, dot}, S_TUPLE}});
  // Dates have many written forms, so the row collects nearly everything up to a delimiter,
  // including slashes, colons, signs and letters for times and zones. Whether the text is a real
  // date is left to later code.
  row(t, S_DATE, S_DATE,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, less, semi, dollar, ctl,
         NUL},
        ends(K_DATE)},
       {{percent, comma, at, caret, cont, bad}, ends(K_ERROR)}});
  // A digit must follow the colon, so 12: before a blank is an error and not a set-word.
  row(t, S_TIME_COLON, ends(K_ERROR), {{{d1_9, d0}, S_TIME}});
  // Further colons and dots stay in the state, as in 12:30:15.5; their number and order are not
  // checked here.
  row(t, S_TIME, ends(K_ERROR),
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, slash, less, semi, ctl, NUL},
        ends(K_TIME)},
       {{d1_9, d0, colon, dot}, S_TIME}});
  // A sign is allowed only here, directly after the x, as in 1x-2. S_PAIR itself rejects signs.
  row(t, S_PAIR_X, ends(K_ERROR), {{{d1_9, d0, plus, minus}, S_PAIR}, {{at}, S_EMAIL}});
  row(t, S_PAIR, ends(K_ERROR),
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, colon, slash, less, semi,
         ctl, NUL},
        ends(K_PAIR)},
       {{d1_9, d0, e, E, dot}, S_PAIR},
       {{at}, S_EMAIL}});
  // An entry state: the whole point, commas included, is one token up to its closing paren. A
  // nested paren, a line feed or the end of the input is an error.
  row(t, S_POINT, ends(K_ERROR),
      {{{blank, d1_9, d0, bclose, sharp, e, E, a_f, A_F, comma, dot, plus, minus, letter}, S_POINT},
       {{pclose}, ends(K_POINT)}});
  // A word may lead here, so letters before the dollar sign belong to the money token, as in
  // USD$12.
  row(t, S_MONEY_DOLLAR, ends(K_ERROR), {{{d1_9, d0}, S_MONEY}});
  row(t, S_MONEY, ends(K_ERROR),
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, sharp, colon, slash, less,
         semi, ctl, NUL},
        ends(K_MONEY)},
       {{d1_9, d0, quote}, S_MONEY},
       {{dot}, S_MONEY_FRACTION}});
  // Has no target for a dot, so a second one is an error.
  row(t, S_MONEY_FRACTION, ends(K_ERROR),
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, sharp, colon, slash, less,
         semi, ctl, NUL},
        ends(K_MONEY)},
       {{d1_9, d0, quote}, S_MONEY_FRACTION}});
  // Digits came first, so the text cannot become a word: 0FFh passes S_HEX_H and ends as K_HEX,
  // while 0FF before a blank is an error.
  row(t, S_HEX_DIGITS, ends(K_ERROR),
      {{{d1_9, d0, E, A_F}, S_HEX_DIGITS}, {{h}, S_HEX_H}, {{at}, S_EMAIL}});
  // Nothing is decided while the letters fit both readings. ADD before a blank is a word, a letter
  // outside A-F moves on to S_WORD, and h leads to S_HEX_H, where the next byte decides.
  row(t, S_HEX_WORD, ends(K_WORD),
      {{{d1_9, d0, E, A_F}, S_HEX_WORD},
       {{quote, x, T, e, a_f, less, greater, equal, dot, plus, minus, caret, cont, letter}, S_WORD},
       {{colon}, S_WORD_COLON},
       {{h}, S_HEX_H},
       {{slash}, ends(K_PATH)},
       {{percent, comma, bad}, ends(K_ERROR)},
       {{at}, S_EMAIL},
       {{dollar}, S_MONEY}});
  // The h must be the last byte for a hex integer. FFh before a blank is K_HEX, FFhi falls to
  // S_WORD, FFh: becomes a set-word and FFh/ starts a path.
  row(t, S_HEX_H, S_WORD,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, bslash, semi, ctl, NUL},
        ends(K_HEX)},
       {{sharp, percent, comma, bad}, ends(K_ERROR)},
       {{colon}, S_WORD_COLON},
       {{slash}, ends(K_PATH)},
       {{at}, S_EMAIL},
       {{dollar}, S_MONEY}});
  // Unlike S_HEX_H, nothing here falls back to a word, because the text began with a digit;
  // another letter after the h is an error.
  row(t, S_DIGITS_H, ends(K_ERROR),
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, bslash, less, semi, ctl,
         NUL},
        ends(K_HEX)},
       {{slash}, ends(K_PATH)},
       {{at}, S_EMAIL},
       {{dollar}, S_MONEY}});
  // Separates the comparison-like words from tags: <, <<, <=, <> and <- are words, while </b> and
  // <a> go on as tags.
  row(t, S_AFTER_LESS, S_TAG,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, semi, ctl, NUL},
        ends(K_WORD)},
       {{quote}, S_TAG_QUOTE},
       {{colon}, S_WORD_COLON},
       {{less}, S_AFTER_LESS},
       {{greater, equal, minus}, S_WORD},
       {{bad}, ends(K_ERROR)}});
  // Quoted parts have their own states so that a > inside them does not close the tag. In <a
  // b=">"> the first > is read in S_TAG_DQUOTE, the quote returns here, and the last > gives
  // K_TAG.
  row(t, S_TAG, S_TAG,
      {{{dq}, S_TAG_DQUOTE},
       {{quote}, S_TAG_QUOTE},
       {{greater}, ends(K_TAG)},
       {{bad, NUL}, ends(K_ERROR)}});
  row(t, S_TAG_DQUOTE, S_TAG_DQUOTE, {{{dq}, S_TAG}, {{bad, NUL}, ends(K_ERROR)}});
  row(t, S_TAG_QUOTE, S_TAG_QUOTE, {{{quote}, S_TAG}, {{bad, NUL}, ends(K_ERROR)}});
  // The sign belongs to the number that follows: -5, -.5 and -$5 continue in the states for
  // unsigned values, which therefore must not assume that the token starts with a digit.
  row(t, S_SIGN, S_WORD,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, sharp, bslash, semi, ctl,
         NUL},
        ends(K_WORD)},
       {{d1_9, d0}, S_DIGITS},
       {{quote, percent, caret, bad}, ends(K_ERROR)},
       {{slash}, ends(K_PATH)},
       {{dot}, S_AFTER_DOT},
       {{dollar}, S_MONEY}});
  // After a quote or colon only a word makes sense, so digits and a dot continue a word here
  // instead of starting a number as they do in S_SIGN.
  row(t, S_QUOTED_SIGN, S_WORD,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, sharp, bslash, semi, ctl,
         NUL},
        ends(K_WORD)},
       {{quote, percent, dollar, caret, bad}, ends(K_ERROR)},
       {{slash}, ends(K_PATH)}});
  // A dot may begin a number, a word or a word in its own right; the byte after it decides.
  row(t, S_AFTER_DOT, S_WORD,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, sharp, bslash, semi, ctl,
         NUL},
        ends(K_WORD)},
       {{d1_9, d0, plus, minus}, S_DOT_FRACTION},
       {{colon}, S_WORD_COLON},
       {{slash}, ends(K_PATH)},
       {{percent, comma, dollar, bad}, ends(K_ERROR)},
       {{at}, S_EMAIL}});
  row(t, S_DOT_FRACTION, ends(K_ERROR),
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, colon, slash, less, ctl,
         NUL},
        ends(K_FLOAT)},
       {{d1_9, d0, e, E, plus, minus}, S_DOT_FRACTION},
       {{x}, S_PAIR_X},
       {{percent}, ends(K_PERCENT)},
       {{at}, S_EMAIL}});
  // Something must follow the quote or colon: a blank, a digit or the end of the input is an
  // error. The states reached from here are those of the bare word, so telling '+a' forms from
  // plain ones needs the token's text.
  row(t, S_AFTER_QUOTE, ends(K_ERROR),
      {{{x, T, h, e, E, a_f, A_F, greater, dot, caret, cont, letter}, S_WORD},
       {{slash}, S_AFTER_SLASH},
       {{less}, S_AFTER_LESS},
       {{equal}, S_AFTER_EQUAL},
       {{percent}, S_QUOTE_PERCENT_RUN},
       {{plus, minus}, S_QUOTED_SIGN}});
  // A slash ends the word as K_PATH, marking it as the first element of a path; the elements after
  // it are read from S_PATH_START. The colon cannot be judged alone and goes to S_WORD_COLON.
  row(t, S_WORD, S_WORD,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, sharp, bslash, less, semi,
         ctl, NUL},
        ends(K_WORD)},
       {{colon}, S_WORD_COLON},
       {{slash}, ends(K_PATH)},
       {{percent, comma, bad}, ends(K_ERROR)},
       {{at}, S_EMAIL},
       {{dollar}, S_MONEY_DOLLAR}});
  row(t, S_WORD_COLON, S_URL,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, bslash, semi, ctl, NUL},
        ends(K_WORD)},
       {{less, bad}, ends(K_ERROR)}});
  row(t, S_QUOTE_PERCENT_RUN, ends(K_ERROR),
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, bslash, semi, ctl, NUL},
        ends(K_WORD)},
       {{percent}, S_QUOTE_PERCENT_RUN}});
  row(t, S_URL, S_URL,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, bslash, less, semi, ctl,
         NUL},
        ends(K_URL)},
       {{greater, caret, bad}, ends(K_ERROR)}});
  // Entered from many number and word states, since a name before the @ may look like either at
  // first. A second @ is an error, and a slash ends the address.
  row(t, S_EMAIL, ends(K_EMAIL),
      {{{d1_9, d0, x, T, h, e, E, a_f, A_F, percent, dot, plus, minus, cont, letter}, S_EMAIL},
       {{sharp, quote, colon, greater, equal, comma, at, dollar, caret, bad}, ends(K_ERROR)}});
  // The row does not demand any text after the @, so one before a blank still ends as K_REF.
  row(t, S_REF, S_REF,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, less, semi, ctl, NUL},
        ends(K_REF)},
       {{sharp, quote, bslash, greater, equal, comma, at, dollar, caret, bad}, ends(K_ERROR)}});
  row(t, S_AFTER_EQUAL, S_WORD,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, colon, bslash, semi, ctl,
         NUL},
        ends(K_WORD)},
       {{sharp, percent, comma, at, dollar, bad}, ends(K_ERROR)},
       {{slash}, ends(K_PATH)}});
  // The common target is an error, so a blank, a second slash or the end of the input right after
  // a path's slash is refused instead of ending the path quietly.
  row(t, S_PATH_START, ends(K_ERROR),
      {{{d1_9, d0}, S_PATH_DIGITS},
       {{popen}, ends(K_PAREN_OPEN)},
       {{pclose}, ends(K_PAREN_CLOSE)},
       {{dq}, S_STRING},
       {{sharp}, S_PATH_SHARP},
       {{quote, colon}, S_PATH_QUOTE},
       {{x, T, h, e, E, a_f, A_F, greater, equal, dot, cont, letter}, S_PATH_WORD},
       {{less}, S_AFTER_LESS},
       {{at}, S_REF},
       {{dollar}, S_MONEY_DOLLAR},
       {{plus, minus}, S_PATH_SIGN}});
  // Differs from S_DIGITS in that a slash and a colon end the integer. In a/1/2 the elements are 1
  // and 2, where the same text outside a path would start a date. There are no hex forms here
  // either.
  row(t, S_PATH_DIGITS, ends(K_ERROR),
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, colon, slash, less, semi,
         ctl, NUL},
        ends(K_INTEGER)},
       {{d1_9, d0, quote}, S_PATH_DIGITS},
       {{x}, S_PAIR_X},
       {{e, E}, S_EXPONENT},
       {{percent}, ends(K_PERCENT)},
       {{at}, S_EMAIL},
       {{dot}, S_DIGITS_DOT}});
  row(t, S_PATH_QUOTE, ends(K_ERROR),
      {{{x, T, h, e, E, a_f, A_F, less, greater, equal, dot, plus, minus, cont, letter},
        S_PATH_WORD}});
  // A slash ends the element as K_WORD, not K_PATH, because the path is already open. The colon
  // also ends it and is left unread, so it never starts a url here.
  row(t, S_PATH_WORD, S_PATH_WORD,
      {{{blank, LF, bopen, bclose, popen, pclose, cbopen, cbclose, dq, colon, slash, bslash, semi,
         ctl, NUL},
        ends(K_WORD)},
       {{sharp, percent, comma, bad}, ends(K_ERROR)},
       {{at}, S_EMAIL},
       {{dollar}, S_MONEY_DOLLAR}});
  row(t, S_PATH_SHARP, S_ISSUE,
      {{{blank, LF, bclose, popen, pclose, cbopen, cbclose, colon, slash, less, greater, equal,
         comma, semi, at, ctl, bad, NUL},
        ends(K_ERROR)},
       {{bopen}, S_CONSTRUCT},
       {{dq}, S_CHAR}});
  // A digit makes the element a signed integer, so a/-1 reads -1 through S_PATH_DIGITS; otherwise
  // the signs are a word or the start of one.
  row(t, S_PATH_SIGN, ends(K_WORD),
      {{{d1_9, d0}, S_PATH_DIGITS},
       {{sharp, quote, less, percent, comma, caret, bad}, ends(K_ERROR)},
       {{x, T, h, e, E, a_f, A_F, greater, equal, dot, cont, letter}, S_PATH_WORD},
       {{at}, S_EMAIL},
       {{dollar}, S_MONEY_DOLLAR},
       {{plus, minus}, S_PATH_SIGN}});
  return t;
}

// Every state must end a token at the end of the input, or the scan loop
// would read past it.
constexpr bool eof_column_is_final(const TransitionTable& t) {
  // FINAL_BASE itself is refused along with the scanning states, since kinds start at 1 and it
  // would name none.
  for (int s = 0; s < SCAN_STATES; ++s) {
    if (t.next[s][C_EOF] <= FINAL_BASE) return false;
  }
  return true;
}
// Builds the table once more at compile time just for this check, so a faulty row stops the build
// and not the scan.
static_assert(eof_column_is_final(make_transitions()));

}  // namespace

// The extern declaration in the header gives these constexpr objects external linkage; without it
// they would be private to this unit and other users would fail to link. Being constants, they are
// ready before any dynamic initialization runs.
constexpr ByteClassTable byte_classes = make_byte_classes();
constexpr TransitionTable transitions = make_transitions();

// ---- side tables -------------------------------------------------------------------------

// Datatype of each kind's value (index = kind; 0 = no datatype).
const u8 kind_types[KIND_COUNT + 1] = {
    0,              // (unused)
    0,              // 1 end of input
    TYPE_ERROR,     // 2 error
    0, 0, 0, 0, 0,  // 3-7 [ ] ( ) {
    TYPE_STRING,    // 8 }
    0, 0, 0, 0, 0,  // 9-13 #[ path construction comment comma
    TYPE_STRING,    // 14
    TYPE_WORD,      // 15
    TYPE_ISSUE,     // 16
    TYPE_INTEGER,   // 17
    TYPE_REFINEMENT,// 18
    TYPE_CHAR,      // 19
    TYPE_FILE,      // 20
    TYPE_BINARY,    // 21
    TYPE_PERCENT,   // 22
    TYPE_FLOAT,     // 23
    TYPE_FLOAT,     // 24
    TYPE_TUPLE,     // 25
    TYPE_DATE,      // 26
    TYPE_PAIR,      // 27
    TYPE_POINT2D,   // 28
    TYPE_TIME,      // 29
    TYPE_MONEY,     // 30
    TYPE_TAG,       // 31
    TYPE_URL,       // 32
    TYPE_EMAIL,     // 33
    TYPE_INTEGER,   // 34
    TYPE_STRING,    // 35
    TYPE_REF,       // 36
};

// What an error token reports, by the last state it went through before the
// error: the datatype the text was on its way to, -1 (bad-char) when the
// text had not started to be anything, -2 (malconstruct) inside "#(...)".
namespace {

// The type shares one signed byte with the two negative codes, so a datatype id listed here has to
// be at most 127.
struct ErrorTypeRow {
  std::initializer_list<u8> states;
  std::int8_t type;
};

// The states are grouped by what they report, and the array is then indexed by state. As with the
// byte ranges, a throw reached here stops the compilation.
constexpr std::array<std::int8_t, SCAN_STATES> make_error_types() {
  const ErrorTypeRow rows[] = {
      {{S_START, S_COMMENT}, -1},
      {{S_STRING, S_STRING_ESCAPE, S_MSTRING, S_MSTRING_ESCAPE, S_RAW, S_RAW_BRACE, S_RAW_CLOSE},
       TYPE_STRING},
      {{S_AFTER_PERCENT, S_FILE, S_QUOTED_FILE, S_PERCENT_RUN}, TYPE_FILE},
      {{S_AFTER_SLASH, S_REFINEMENT}, TYPE_REFINEMENT},
      {{S_AFTER_SHARP, S_ISSUE, S_PATH_SHARP}, TYPE_ISSUE},
      {{S_BINARY, S_BINARY_COMMENT}, TYPE_BINARY},
      {{S_CHAR, S_CHAR_ESCAPE}, TYPE_CHAR},
      {{S_CONSTRUCT}, -2},
      {{S_DIGITS, S_HEX_DIGITS, S_HEX_H, S_DIGITS_H, S_PATH_DIGITS}, TYPE_INTEGER},
      {{S_DIGITS_DOT, S_FRACTION, S_EXPONENT, S_DIGITS_E, S_SPECIAL_FLOAT, S_DOT_FRACTION},
       TYPE_FLOAT},
      {{S_TUPLE}, TYPE_TUPLE},
      {{S_DATE}, TYPE_DATE},
      {{S_TIME_COLON, S_TIME}, TYPE_TIME},
      {{S_PAIR_X, S_PAIR}, TYPE_PAIR},
      {{S_POINT}, TYPE_POINT2D},
      {{S_MONEY_DOLLAR, S_MONEY, S_MONEY_FRACTION}, TYPE_MONEY},
      {{S_AFTER_LESS, S_TAG, S_TAG_DQUOTE, S_TAG_QUOTE}, TYPE_TAG},
      {{S_SLASH_RUN, S_HEX_WORD, S_SIGN, S_QUOTED_SIGN, S_AFTER_DOT, S_AFTER_QUOTE, S_WORD,
        S_WORD_COLON, S_QUOTE_PERCENT_RUN, S_AFTER_EQUAL, S_PATH_QUOTE, S_PATH_WORD, S_PATH_SIGN},
       TYPE_WORD},
      {{S_URL}, TYPE_URL},
      {{S_EMAIL}, TYPE_EMAIL},
      {{S_REF}, TYPE_REF},
      {{S_PATH_START}, TYPE_PATH},
  };
  std::array<std::int8_t, SCAN_STATES> t{};
  // Kept apart from t because a zero entry there could not be told from a state that no row named.
  std::array<bool, SCAN_STATES> seen{};
  for (const ErrorTypeRow& r : rows) {
    for (u8 state : r.states) {
      // Without this test a state listed in two rows would silently take the type of the later
      // one.
      if (seen[state]) throw "a state named twice";
      seen[state] = true;
      t[state] = r.type;
    }
  }
  for (bool named : seen) {
    // Reached when a new scanning state is added without a row above, which forces a decision
    // about what its errors report.
    if (!named) throw "a state without its error type";
  }
  return t;
}

}  // namespace

constexpr std::array<std::int8_t, SCAN_STATES> state_error_types = make_error_types();

// Classes after which a path element is the last one.
const bool path_end_class[CLASS_COUNT] = {
    true,  true,  false, false, true,  true,  true,  true,  true,  false,  // 0-9
    true,  false, false, true,  false, false, false, false, false, false,  // 10-19
    false, false, false, true,  false, false, false, false, true,  false,  // 20-29
    false, false, false, false, false, false, false, true,  true,  true,   // 30-39
};

// The check of a float text: columns other, sign, digit, exponent letter,
// '.', '\'', end; 9 accepts, 10 rejects.
const u8 float_automaton[11][7] = {
    {10, 0, 1, 10, 4, 10, 10},    // 0 start
    {10, 10, 1, 6, 5, 2, 9},      // 1 integer digits
    {10, 10, 1, 10, 10, 10, 9},   // 2 after '
    {10, 10, 3, 6, 10, 4, 9},     // 3 fraction digits
    {10, 10, 3, 10, 10, 10, 9},   // 4 after . or fraction '
    {10, 10, 3, 10, 10, 10, 9},   // 5 after digits and .
    {10, 7, 8, 10, 10, 10, 10},   // 6 after the exponent letter
    {10, 10, 8, 10, 10, 10, 10},  // 7 exponent sign
    {10, 10, 8, 10, 10, 10, 9},   // 8 exponent digits
    {9, 9, 9, 9, 9, 9, 9},        // 9 accepted
    {10, 10, 10, 10, 10, 10, 10}, // 10 rejected
};

// The code points that count as blanks where a word would begin.
bool is_unicode_blank(u32 cp) {
  // These code points take several bytes in UTF-8, and their lead bytes have the class C_LETTER,
  // so the machine reads them as the start of a word: 0xA0 arrives as the bytes C2 A0. The caller
  // must therefore pass a decoded code point. Plain blanks such as 0x20 answer false, as the byte
  // classes already handle them.
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x180E: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // One unbroken range of twelve code points, both ends included; 0x200B, which has no width,
      // counts as a blank too.
      return cp >= 0x2000 && cp <= 0x200B;
  }
}

}  // namespace qel::lexer
