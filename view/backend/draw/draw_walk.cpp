// The DRAW walk: each keyword's arguments checked by their datatypes, then
// its operation called (walker.hpp); and the entry points that begin a
// drawing on an image or a window's surface.
#include "view/backend/draw/walker.hpp"

#include <cmath>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/float.hpp"
#include "datatypes/image.hpp"
#include "datatypes/object.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/point.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/api.hpp"
#include "runtime/cycles.hpp"
#include "runtime/error.hpp"
#include "runtime/hooks.hpp"
#include "runtime/memory.hpp"
#include "view/backend/draw/arguments.hpp"
#include "view/backend/draw/commands.hpp"
#include "view/backend/draw/walk.hpp"
#include "view/backend/draw/words.hpp"
#include "view/face.hpp"

namespace qel::view::backend::draw {

namespace {

// Saves the drawing state and restores it however the scope ends.
class StateScope {
 public:
  // The copy shares its brushes with the live state by reference, and the clip depth is noted so
  // that the clips pushed later can be told from the earlier ones.
  explicit StateScope(Context& ctx) : ctx_(ctx) { state_push(ctx_, saved_); }
  // Also runs while an error unwinds. The clips pushed inside are popped first, which paints open
  // layers onto what lies below them, and only then is the saved state applied to cairo again.
  ~StateScope() { state_pop(ctx_, saved_); }
  StateScope(const StateScope&) = delete;
  StateScope& operator=(const StateScope&) = delete;

 private:
  Context& ctx_;
  SavedState saved_;
};

// Walks one block. A handler checks its arguments from left to right, calls the setter or table
// operation, and answers the position after the last value it consumed, from which the walk goes
// on. Operations get positions in the block and not cells, so they read the values themselves.
// What was drawn before a failing keyword stays drawn.
class DrawWalk {
 public:
  DrawWalk(Context& ctx, const Cell* block) : ctx_(ctx), w_(block) {}

  void run() { each_value(w_, *this); }

  // The loop's handlers (walk.hpp).
  static constexpr bool lit_words = false;
  // Does not return, so the checks below go straight on to use the value they have tested.
  [[noreturn]] void fail(u32 i) { throw_draw_error(ctx_, w_.block(), i, false, w_.command()); }
  // No state is saved here: pens, matrix and clips changed in a plain nested block stay changed
  // after it. Only `push` and the block forms of `clip` and the transformations restore them.
  void nested(const Cell* block) { parse_draw(ctx_, block); }
  u32 keyword(u32 i, Word kw, bool /*lit*/) {
    switch (kw) {
      case W_PEN: return pen(i, false);
      case W_FILL_PEN: return pen(i, true);
      case W_BOX: return two_then_number(i, true, commands.box);
      case W_LINE: return point_run(i, 2, commands.line, false);
      case W_LINE_WIDTH:
        if (!w_.number(i + 1)) fail(i + 1);
        // Zero, negative and NaN widths are accepted: set_line_width turns them into 0, which
        // hides the pen until a width above 0 comes.
        set_line_width(ctx_, number_of(w_.at(i + 1)));
        return i + 2;
      case W_LINE_JOIN: {
        if (w_.type_at(i + 1) != TYPE_WORD) fail(i + 1);
        Word j = w_.word(i + 1);
        // A word that is none of the three named here is no error; it gives the plain miter join.
        set_line_join(ctx_, j == W_MITER_BEVEL ? JOIN_MITER_BEVEL
                            : j == W_ROUND     ? JOIN_ROUND
                            : j == W_BEVEL     ? JOIN_BEVEL
                                               : JOIN_MITER);
        return i + 2;
      }
      case W_LINE_CAP: {
        if (w_.type_at(i + 1) != TYPE_WORD) fail(i + 1);
        Word c = w_.word(i + 1);
        // As with the joins, an unknown word falls back to a default, here the flat cap.
        set_line_cap(ctx_, c == W_SQUARE ? CAP_SQUARE : c == W_ROUND ? CAP_ROUND : CAP_FLAT);
        return i + 2;
      }
      case W_LINE_PATTERN: return line_pattern(i);
      case W_TRIANGLE: {
        for (u32 k = 1; k <= 3; ++k) {
          if (!w_.point(i + k)) fail(i + k);
        }
        CommandArgs a = args(i);
        a.first = i + 1;
        a.last = i + 3;
        call(commands.triangle, a);
        return i + 4;
      }
      case W_POLYGON: return point_run(i, 3, commands.polygon, false);
      case W_CIRCLE: return two_then_number(i, false, commands.circle);
      case W_ELLIPSE: {
        if (!w_.point(i + 1)) fail(i + 1);
        if (!w_.point(i + 2)) fail(i + 2);
        CommandArgs a = args(i);
        a.first = i + 1;
        a.last = i + 2;
        call(commands.ellipse, a);
        return i + 3;
      }
      case W_ANTI_ALIAS:
        if (w_.type_at(i + 1) != TYPE_WORD) fail(i + 1);
        // Only `off` switches it off; every other word switches it on.
        set_anti_alias(ctx_, w_.word(i + 1) != W_OFF);
        return i + 2;
      case W_FONT: {
        const Cell* v = w_.at(i + 1);
        // A word is looked up only to check what it holds. The operation gets the word's position
        // and has to look it up again.
        if (w_.type_at(i + 1) == TYPE_WORD) v = word_value(v);
        if (!v || type_of(v) != TYPE_OBJECT) fail(i + 1);
        CommandArgs a = args(i);
        a.first = a.last = i + 1;
        call(commands.font, a);
        return i + 2;
      }
      case W_TEXT: {
        if (!w_.point(i + 1)) fail(i + 1);
        Type t = w_.type_at(i + 2);
        if (t != TYPE_STRING && t != TYPE_OBJECT) fail(i + 2);
        CommandArgs a = args(i);
        a.first = i + 1;
        a.last = i + 2;
        // Called without call(), which drops the operation's answer: false here means that the
        // text value is at fault, and it is reported at i + 2. The cairo check that call() makes
        // therefore follows by hand.
        if (!commands.text(ctx_, a)) fail(i + 2);
        check_status(ctx_);
        return i + 3;
      }
      case W_ARC: {
        if (!w_.point(i + 1)) fail(i + 1);
        if (!w_.point(i + 2)) fail(i + 2);
        if (!w_.number(i + 3)) fail(i + 3);
        if (!w_.number(i + 4)) fail(i + 4);
        CommandArgs a = args(i);
        a.first = i + 1;
        a.last = i + 4;
        // With the keyword at 0, the centre is at 1, the radii at 2 and the angles at 3 and 4. A
        // `closed` at 5 moves last to 5 and the walk goes on at 6; without it, at 5.
        if (w_.word(i + 5) == W_CLOSED) {
          a.flag = true;
          a.last = i + 5;
        }
        call(commands.arc, a);
        return a.last + 1;
      }
      case W_CURVE: {
        for (u32 k = 1; k <= 3; ++k) {
          if (!w_.point(i + k)) fail(i + k);
        }
        CommandArgs a = args(i);
        a.first = i + 1;
        // The fourth point is optional, and the operation tells the two forms apart by last -
        // first (2 or 3). A fifth point is not consumed.
        a.last = w_.point(i + 4) ? i + 4 : i + 3;
        call(commands.curve, a);
        return a.last + 1;
      }
      case W_SPLINE: return point_run(i, 2, commands.spline, true);
      case W_IMAGE: return image(i);
      case W_SHADOW: return shadow(i);
      case W_CLIP: return clip(i);
      case W_SHAPE: {
        if (w_.type_at(i + 1) != TYPE_BLOCK) fail(i + 1);
        // The block's cell is copied so that no pointer into this block's buffer is held while the
        // figure is read, since an allocation could make it stale.
        Cell block = *w_.at(i + 1);
        parse_shape(ctx_, &block, true, false);
        return i + 2;
      }
      case W_ROTATE:
      case W_SCALE:
      case W_TRANSLATE:
      case W_SKEW:
      case W_TRANSFORM: return transformation(i, kw);
      case W_PUSH: {
        if (w_.type_at(i + 1) != TYPE_BLOCK) fail(i + 1);
        // `push` changes nothing itself: the empty operation leaves just the saving and restoring
        // around the nested block.
        nested_with_state(i + 1, [] {});
        return i + 2;
      }
      case W_MATRIX:
      case W_RESET_MATRIX:
      case W_INVERT_MATRIX: return matrix_command(i, kw);
      default:
        fail(i);
    }
  }

 private:
  Context& ctx_;
  Walk w_;

  // The other fields keep their defaults: further positions absent, no word, flag false, the
  // drawing as target.
  CommandArgs args(u32 keyword) const {
    CommandArgs a;
    a.node = w_.node();
    a.keyword = keyword;
    return a;
  }

  // Runs an operation whose answer carries no failure of its own, then raises internal no-memory
  // if it left cairo in an error state. `text` and `image` can answer false and are called
  // directly.
  void call(Command cmd, const CommandArgs& a) {
    cmd(ctx_, a);
    check_status(ctx_);
  }

  // Consumes points from i on; answers the position after the last.
  u32 points_from(u32 i) const {
    while (w_.point(i)) ++i;
    // When there is no point at i this is i itself, which is how callers see an empty run.
    return i;
  }

  // A point, a point (else a number), and an optional number: box's corners
  // and corner radius, circle's centre and radius and second radius.
  u32 two_then_number(u32 i, bool second_point, Command cmd) {
    if (!w_.point(i + 1)) fail(i + 1);
    if (!(second_point ? w_.point(i + 2) : w_.number(i + 2))) fail(i + 2);
    CommandArgs a = args(i);
    a.first = i + 1;
    // The operation learns from last whether the optional number is there. For a box at 0 with
    // corners at 1 and 2, a radius at 3 gives last = 3 and the walk goes on at 4; otherwise last =
    // 2.
    a.last = w_.number(i + 3) ? i + 3 : i + 2;
    call(cmd, a);
    return a.last + 1;
  }

  // A keyword followed by at least `least` points (and, with closed, the
  // optional word `closed`): the command gets the first and the last point.
  // Too few points are reported at the first one (or in its place).
  u32 point_run(u32 i, u32 least, Command cmd, bool closed) {
    u32 end = points_from(i + 1);
    // For a `line` at 0 with points at 1, 2 and 3, end is 4, not below 0 + 1 + 2, so first is 1
    // and last is 3. With a single point end is 2, and the keyword fails at 1.
    if (end < i + 1 + least) fail(i + 1);
    CommandArgs a = args(i);
    a.first = i + 1;
    a.last = end - 1;
    // Here last stays on the last point and the flag alone tells of `closed`, unlike `arc`, where
    // last moves onto the word.
    if (closed && w_.word(end) == W_CLOSED) {
      a.flag = true;
      ++end;
    }
    call(cmd, a);
    return end;
  }

  // A walk of the nested block at i, with the state saved around it and the
  // operation applied inside.
  template <class Apply>
  void nested_with_state(u32 block_pos, Apply apply) {
    // Must come before apply(), so that the clip or matrix the operation sets is undone with
    // everything the nested block changes, also when an error leaves the block.
    StateScope scope(ctx_);
    apply();
    Cell nested = *w_.at(block_pos);
    parse_draw(ctx_, &nested);
  }


  // ---- pens and brushes -----------------------------------------------------------------------

  u32 pen(u32 i, bool fill) {
    u32 j = i + 1;
    // The brush words are tried first. Any other word reaches the colour check below, so a word
    // standing for a colour is accepted and anything else fails at j.
    switch (w_.word(j)) {
      case W_OFF:
        if (fill) set_fill_colour(ctx_, 0, true); else set_pen_colour(ctx_, 0, true);
        return j + 1;
      case W_LINEAR: return gradient(j, GradientKind::linear, fill);
      case W_RADIAL: return gradient(j, GradientKind::radial, fill);
      case W_DIAMOND: return gradient(j, GradientKind::diamond, fill);
      case W_PATTERN: return pattern(j, fill);
      case W_BITMAP: return bitmap(j, fill);
      default: break;
    }
    u32 colour;
    if (!w_.colour(j, &colour)) fail(j);
    if (fill) set_fill_colour(ctx_, colour, false); else set_pen_colour(ctx_, colour, false);
    return j + 1;
  }

  // Colour stops from k: a colour, then (when numbers_too) any number or
  // (otherwise) a float! that gives its offset.
  u32 stops_from(u32 k, bool numbers_too, std::vector<StopSpec>* stops) const {
    // Takes colours and offsets until a value fits neither, and answers its position. An offset
    // belongs to the colour before it, and a second one in a row replaces the first. Without
    // numbers_too an integer ends the list.
    for (;;) {
      u32 colour;
      if (w_.colour(k, &colour)) {
        stops->push_back({colour, false, 0.0});
        ++k;
        continue;
      }
      bool offset = numbers_too ? w_.number(k) : w_.type_at(k) == TYPE_FLOAT && is_finite(w_.at(k));
      // An offset before the first colour has no stop to belong to, so it ends the list.
      if (offset && !stops->empty()) {
        stops->back().has_offset = true;
        stops->back().offset = number_of(w_.at(k));
        ++k;
        continue;
      }
      return k;
    }
  }

  // Too few stops are reported where the next one was expected, too many at the gradient's kind
  // word.
  void check_stops(u32 gradient_pos, u32 at, const std::vector<StopSpec>& stops) {
    if (stops.size() < 2) fail(at);
    if (stops.size() > MAX_STOPS) fail(gradient_pos);
  }

  // The value after the kind word chooses the form: a point starts the positional form, a colour
  // the stop list with optional geometry after it. Anything else fails there.
  u32 gradient(u32 j, GradientKind kind, bool fill) {
    u32 k = j + 1;
    std::vector<StopSpec> stops;
    if (w_.point(k)) {
      // offset, start, stop, [angle [scale-x [scale-y]]], stops
      Point o = point_of(w_.at(k));
      if (w_.type_at(k + 1) != TYPE_INTEGER) fail(k + 1);
      if (w_.type_at(k + 2) != TYPE_INTEGER) fail(k + 2);
      double start = number_of(w_.at(k + 1)), stop = number_of(w_.at(k + 2));
      double opt[3] = {0.0, 1.0, 1.0};
      u32 m = k + 3;
      // Takes at most three numbers, the missing ones keeping angle 0 and scales 1. A fourth
      // number stands before any colour, so stops_from ends on it at once and check_stops reports
      // it.
      for (int n = 0; n < 3 && w_.number(m); ++n, ++m) opt[n] = number_of(w_.at(m));
      u32 end = stops_from(m, true, &stops);
      check_stops(j, end, stops);
      set_positional_gradient(ctx_, kind, stop_positions(stops), o.x, o.y, start, stop, opt[0],
                              opt[1], opt[2], fill);
      return end;
    }
    if (!w_.colour(k)) fail(k);
    k = stops_from(k, false, &stops);
    check_stops(j, k, stops);
    Gradient g;
    g.kind = kind;
    g.stops = stop_positions(stops);
    bool geometry = false;
    if (w_.point(k)) {
      geometry = true;
      Point p = point_of(w_.at(k));
      if (kind == GradientKind::radial) {
        if (!w_.number(k + 1)) fail(k + 1);
        double r = number_of(w_.at(k + 1));
        // A radial gradient gives one radius for both axes, and its focal point is the centre
        // unless a further point follows.
        g.cx = g.fx = p.x;
        g.cy = g.fy = p.y;
        g.rx = g.ry = r;
      } else {
        if (!w_.point(k + 1)) fail(k + 1);
        Point q = point_of(w_.at(k + 1));
        if (kind == GradientKind::linear) {
          g.x0 = p.x;
          g.y0 = p.y;
          g.x1 = q.x;
          g.y1 = q.y;
        } else {
          // diamond: the centre, then the radii along x and y
          g.cx = g.fx = p.x;
          g.cy = g.fy = p.y;
          // The sign of a diamond's radii does not matter: -30x20 gives radii 30 and 20.
          g.rx = q.x < 0 ? -q.x : q.x;
          g.ry = q.y < 0 ? -q.y : q.y;
        }
      }
      // Each kind has used exactly two values by now: a point, then a radius or a second point.
      k += 2;
      // A linear gradient has no focal point, so a third point after it is left unconsumed.
      if (kind != GradientKind::linear && w_.point(k)) {
        Point f = point_of(w_.at(k));
        g.fx = f.x;
        g.fy = f.y;
        ++k;
      }
    }
    switch (w_.word(k)) {
      case W_PAD: g.spread = Spread::pad; ++k; break;
      case W_REPEAT: g.spread = Spread::repeat; ++k; break;
      case W_REFLECT: g.spread = Spread::reflect; ++k; break;
      default: break;
    }
    // Without geometry the coordinates in g are still the defaults of Gradient, and the brush is
    // fitted to each shape when it is drawn.
    set_gradient(ctx_, std::move(g), geometry, fill);
    return k;
  }

  // [start] [end] [tile mode] from k; answers the position after them.
  u32 tile_spec(u32 k, TileSpec* spec) const {
    // A single point is the start; an end can only follow a start. Without a mode word the spec
    // keeps its default, plain tiling.
    if (w_.point(k)) {
      Point p = point_of(w_.at(k++));
      spec->has_start = true;
      spec->x0 = p.x;
      spec->y0 = p.y;
      if (w_.point(k)) {
        Point q = point_of(w_.at(k++));
        spec->has_end = true;
        spec->x1 = q.x;
        spec->y1 = q.y;
      }
    }
    switch (w_.word(k)) {
      case W_TILE: spec->mode = TileMode::tile; return k + 1;
      case W_FLIP_X: spec->mode = TileMode::flip_x; return k + 1;
      case W_FLIP_Y: spec->mode = TileMode::flip_y; return k + 1;
      case W_FLIP_XY: spec->mode = TileMode::flip_xy; return k + 1;
      case W_CLAMP: spec->mode = TileMode::clamp; return k + 1;
      default: return k;
    }
  }

  u32 pattern(u32 j, bool fill) {
    u32 k = j + 1;
    if (!w_.point(k)) fail(k);
    Point size = point_of(w_.at(k));
    TileSpec spec;
    k = tile_spec(k + 1, &spec);
    if (w_.type_at(k) != TYPE_BLOCK) fail(k);
    // Copied because set_pattern walks this block to draw the tile, and no pointer into the outer
    // block may be held meanwhile.
    Cell block = *w_.at(k);
    set_pattern(ctx_, size.x, size.y, &block, spec, fill);
    return k + 1;
  }

  u32 bitmap(u32 j, bool fill) {
    u32 k = j + 1;
    api::Values img(1);
    Type t = w_.type_at(k);
    if (t == TYPE_WORD) {
      const Cell* v = word_value(w_.at(k));
      // A word that holds no image is no error: the slot stays without one, set_bitmap gets
      // nullptr, and the pen or fill goes off. A value that is neither word nor image fails.
      if (v && type_of(v) == TYPE_IMAGE) copy_cell(v, img[0]);
    } else if (t == TYPE_IMAGE) {
      copy_cell(w_.at(k), img[0]);
    } else {
      fail(k);
    }
    TileSpec spec;
    u32 end = tile_spec(k + 1, &spec);
    set_bitmap(ctx_, type_of(img[0]) == TYPE_IMAGE ? img[0] : nullptr, spec, fill);
    return end;
  }

  u32 line_pattern(u32 i) {
    std::vector<double> dashes;
    u32 k = i + 1;
    // The lengths are in units of the line width: `line-pattern 4 2` with a width of 3 draws
    // dashes of 12 with gaps of 6. With no integer at all the list is empty, which brings back the
    // solid line.
    for (; w_.type_at(k) == TYPE_INTEGER; ++k) {
      i32 n = int_of(w_.at(k));
      if (n < 0) fail(k);  // a dash cannot be shorter than nothing
      dashes.push_back(double(n));
    }
    set_line_pattern(ctx_, dashes.data(), u32(dashes.size()));
    return k;
  }

  // ---- images, shadows and clips ----------------------------------------------------------------

  u32 image(u32 i) {
    u32 k = i + 1;
    const Cell* v = w_.at(k);
    if (w_.type_at(k) == TYPE_WORD) v = word_value(v);
    if (!v || type_of(v) != TYPE_IMAGE) fail(k);
    CommandArgs a = args(i);
    a.first = k++;
    u32 end = points_from(k);
    // With the image at 1 and points at 2 and 3, end is 4 and the extras are 2 and 3. A single
    // point gives both extras the same position; no point leaves them at NO_POS.
    if (end > k) {
      a.extra[0] = i32(k);
      a.extra[1] = i32(end - 1);
    }
    k = end;
    // `border` and `crop` are ruled out first so that they are not taken as words for the key
    // colour.
    if (w_.word(k) != W_BORDER && w_.word(k) != W_CROP && w_.colour(k)) {
      a.extra[2] = i32(k++);
    }
    // One or the other: after `border` a `crop` is not consumed as part of this image.
    if (w_.word(k) == W_BORDER) {
      a.flag = true;
      ++k;
    } else if (w_.word(k) == W_CROP) {
      if (!w_.point(k + 1)) fail(k + 1);
      if (!w_.point(k + 2)) fail(k + 2);
      a.extra[3] = i32(k + 1);
      k += 3;
    }
    a.last = k - 1;
    // Called without call() because false stands for a lack of memory here, raised with the image
    // itself and not the word that holds it.
    if (!commands.image(ctx_, a)) {
      Cell img = *w_.at(a.first);
      if (type_of(&img) == TYPE_WORD) img = *word_value(&img);
      fire(Err::internal_no_memory, &img);
    }
    check_status(ctx_);
    return k;
  }

  u32 shadow(u32 i) {
    u32 k = i + 1;
    CommandArgs a = args(i);
    if (w_.word(k) == W_OFF) {
      a.word = symbol_of_word(W_OFF);
      a.first = a.last = k;
      call(commands.shadow, a);
      return k + 1;
    }
    if (w_.type_at(k) != TYPE_PAIR) fail(k);
    a.first = k++;
    // The numbers go by order: the first integer is the blur, and a spread can only follow a blur.
    if (w_.type_at(k) == TYPE_INTEGER) {
      a.extra[0] = i32(k++);
      if (w_.type_at(k) == TYPE_INTEGER) a.extra[1] = i32(k++);
    }
    Type t = w_.type_at(k);
    if (t == TYPE_TUPLE || t == TYPE_WORD) {
      if (!w_.colour(k)) fail(k);
      a.extra[2] = i32(k++);
      // `inset` is looked for only after a colour.
      if (w_.word(k) == W_INSET) {
        a.flag = true;
        ++k;
      }
    }
    a.last = k - 1;
    call(commands.shadow, a);
    return k;
  }

  u32 clip(u32 i) {
    u32 k = i + 1;
    CommandArgs a = args(i);
    if (w_.point(k)) {
      if (!w_.point(k + 1)) fail(k + 1);
      a.flag = true;
      a.first = k;
      a.last = k + 1;
      k += 2;
    } else if (w_.type_at(k) == TYPE_BLOCK) {
      Cell block = *w_.at(k);
      // Leaves the figure in ctx.shape, where the clip operation finds it because flag stays
      // false. It has to be read before the operation runs, and before a nested block whose own
      // SHAPE would overwrite it.
      parse_shape(ctx_, &block, false, false);
      a.first = a.last = k++;
    } else {
      fail(k);
    }
    // The default when no mode word follows, so the operation always gets a mode.
    a.word = symbol_of_word(W_REPLACE);
    switch (w_.word(k)) {
      case W_REPLACE: case W_INTERSECT: case W_UNION: case W_XOR: case W_EXCLUDE:
        a.word = symbol_of_word(w_.word(k));
        ++k;
        break;
      default: break;
    }
    if (w_.type_at(k) == TYPE_BLOCK) {
      // With a block the clip holds for that block only. Without one it stays in force until an
      // enclosing state is restored or the drawing ends.
      nested_with_state(k, [&] { call(commands.clip, a); });
      return k + 1;
    }
    call(commands.clip, a);
    return k;
  }

  // ---- transformations --------------------------------------------------------------------------

  // The optional 'pen or 'fill-pen target at k; answers the position after it.
  u32 target_at(u32 k, Target* target) const {
    *target = TARGET_DRAWING;
    // Only a lit word can name a target. Another lit word is not consumed, so the caller's next
    // check meets it.
    if (w_.type_at(k) != TYPE_LIT_WORD) return k;
    Word w = word_of(w_.at(k));
    if (w == W_PEN) *target = TARGET_PEN;
    else if (w == W_FILL_PEN) *target = TARGET_FILL;
    else return k;
    return k + 1;
  }

  // Each case only checks and records positions. The operation runs after the switch, because a
  // block behind the arguments decides whether the state is saved around it.
  u32 transformation(u32 i, Word kw) {
    CommandArgs a = args(i);
    u32 k = target_at(i + 1, &a.target);
    Command cmd = nullptr;
    switch (kw) {
      case W_ROTATE:
        if (!w_.number(k)) fail(k);
        a.first = a.last = k++;
        // The centre's position goes into both last and extra[0]; without a centre extra[0] stays
        // NO_POS.
        if (w_.point(k)) a.extra[0] = i32(a.last = k++);
        cmd = commands.rotate;
        break;
      case W_SCALE:
        if (!w_.scale(k)) fail(k);
        if (!w_.scale(k + 1)) fail(k + 1);
        a.first = k;
        a.last = k + 1;
        k += 2;
        // The centre shows only in last: first + 1 without it, first + 2 with it.
        if (w_.point(k)) a.last = k++;
        cmd = commands.scale;
        break;
      case W_TRANSLATE:
        if (!w_.point(k)) fail(k);
        a.first = a.last = k++;
        cmd = commands.translate;
        break;
      case W_SKEW:
        if (!w_.number(k)) fail(k);
        a.first = a.last = k++;
        // Both further values are optional, so last = first + 1 can be the y angle (`skew 10 20`)
        // or the centre (`skew 10 5x5`); the operation has to look at the value's type.
        if (w_.number(k)) a.last = k++;
        if (w_.point(k)) a.last = k++;
        cmd = commands.skew;
        break;
      default:  // transform: [centre] angle scale-x scale-y translation
        a.first = k;
        if (w_.point(k)) ++k;
        if (!w_.number(k)) fail(k);
        if (!w_.scale(k + 1)) fail(k + 1);
        if (!w_.scale(k + 2)) fail(k + 2);
        if (!w_.point(k + 3)) fail(k + 3);
        // Marks the x scale so that the angle is found just before it whether or not there is a
        // centre. With arguments from 1, extra[0] is 2 without a centre and 3 with one, where
        // extra[0] - first = 2.
        a.extra[0] = i32(k + 1);
        a.last = k + 3;
        k += 4;
        cmd = commands.transform;
        break;
    }
    if (w_.type_at(k) == TYPE_BLOCK) {
      // The saved state includes the pen and fill brushes, so a transformation aimed at one of
      // them is undone after the block too.
      nested_with_state(k, [&] { call(cmd, a); });
      return k + 1;
    }
    call(cmd, a);
    return k;
  }

  u32 matrix_command(u32 i, Word kw) {
    CommandArgs a = args(i);
    u32 k = target_at(i + 1, &a.target);
    if (kw == W_RESET_MATRIX || kw == W_INVERT_MATRIX) {
      // These two take no values beyond the target: first and last stay 0 and mean nothing.
      call(kw == W_RESET_MATRIX ? commands.reset_matrix : commands.invert_matrix, a);
      return k;
    }
    if (w_.type_at(k) != TYPE_BLOCK) fail(k);
    const Cell* b = w_.at(k);
    u32 node = series_node(b);
    i32 from = series_index(b) < 0 ? 0 : series_index(b);
    // Counts from the block's index on: 8 cells in the buffer at index 2 leave the 6 that are
    // wanted. Values before the index are skipped.
    i32 n = i32(mem::buffer_of(node)->used() / sizeof(Cell)) - from;
    bool ok = n == 6;
    for (i32 m = 0; ok && m < 6; ++m) ok = is_number(mem::buffer_of(node)->cells() + from + m);
    // A wrong count or type is reported at the value before the block: the keyword, or the target
    // when one is given.
    if (!ok) fail(k - 1);
    // A second pass, so that wrong types are reported before any number that is not finite. The
    // position reported counts from the buffer's start, hence from + m.
    for (i32 m = 0; m < 6; ++m) {
      if (!is_finite(mem::buffer_of(node)->cells() + from + m)) {
        Cell inner = *b;  // the number is reported in its own block
        throw_draw_error(ctx_, &inner, u32(from + m), false);
      }
    }
    a.first = a.last = k;
    call(commands.matrix, a);
    return k + 1;
  }
};

}  // namespace

// Every walk enters here, nested ones too, sharing the one Context. The entry made for the block's
// node lasts until its walk ends, by return or by error.
void parse_draw(Context& ctx, const Cell* block) {
  init_words();
  cycles::Scope entry(checked_node(ctx, block));
  DrawWalk(ctx, block).run();
}

// Answers false only when the drawing was stopped quietly; other errors pass through to the
// caller. Something that is no block counts as an empty drawing.
bool run(Context& ctx, const Cell* commands) {
  if (type_of(commands) != TYPE_BLOCK) return true;
  api::Values mark(0);  // a quiet stop leaves the stack as it found it
  try {
    parse_draw(ctx, commands);
    // Catches a cairo failure left by the last values of the block, after which no operation may
    // have checked.
    check_status(ctx);
    return true;
  } catch (const SilentStop&) {
    return false;
  }
}

void draw_image(const Cell* image, const Cell* commands) {
  // An image without pixels has to be turned away here, since begin_image raises an error for one.
  if (type_of(image) != TYPE_IMAGE || !image::width(image) || !image::height(image)) return;
  if (type_of(commands) != TYPE_BLOCK || block::length_from_index(commands) <= 0) return;
  // If an error leaves run, the context's destructor ends the drawing, so what was drawn until
  // then still reaches the image.
  Context ctx;
  begin_image(ctx, image);
  // The answer is not needed: after a quiet stop the part already drawn is written back all the
  // same.
  run(ctx, commands);
  end(ctx);
}

// Paints from the bottom up: background, the face's image, then its text. The context is left open
// with the default state, so DRAW commands can go on top; ending it is up to the caller.
void begin_window(Context& ctx, cairo_surface_t* surface, u32 width, u32 height, const Cell* face_in,
                  const cairo_rectangle_int_t* area) {
  begin_surface(ctx, surface, width, height);
  api::Values v(2);  // the face, a block holding the text command's arguments
  Cell* face = copy_cell(face_in, v[0]);
  cairo_t* cr = ctx.cr;
  if (area) {
    // Below every clip the drawing makes (each saves the state, and gives
    // it back).
    cairo_rectangle(cr, area->x, area->y, area->width, area->height);
    cairo_clip(cr);
  }
  // The background: the face's colour, or fully transparent.
  const Cell* colour = view::face::facet(face, view::face::COLOR);
  // The top byte of a colour is its transparency: FF shows nothing, and 0 is opaque.
  u32 c = 0xFF000000u;
  if (colour && type_of(colour) == TYPE_TUPLE) c = colour_of_tuple(colour);
  cairo_save(cr);
  // Replaces the pixels, alpha included. With the default operator a transparent background would
  // leave the old contents standing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  set_source_colour(cr, c);
  cairo_paint(cr);
  cairo_restore(cr);
  // The face's image, scaled to the face's size.
  const Cell* img = view::face::facet(face, view::face::IMAGE);
  const Cell* size = view::face::facet(face, view::face::SIZE);
  if (img && type_of(img) == TYPE_IMAGE && image::record(img) && size && is_point(size)) {
    u32 w = image::width(img), h = image::height(img);
    Point sz = point_of(size);
    cairo_surface_t* s = surface_from_pixels(image::pixels(image::record(img)), w, h);
    if (!s) fire(Err::internal_no_memory);
    // A scale of 0 would put cairo into an error state for good, so a face without extent gets no
    // image; the surface is still released below.
    if (sz.x > 0 && sz.y > 0) {
      cairo_save(cr);
      // A 50x50 image on a 200x100 face gets scales 4 and 2. The rectangle below is in image
      // pixels, so it covers the whole face.
      cairo_scale(cr, sz.x / w, sz.y / h);
      cairo_set_source_surface(cr, s, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // edges do not fade
      cairo_rectangle(cr, 0, 0, w, h);
      cairo_fill(cr);
      cairo_restore(cr);
    }
    cairo_surface_destroy(s);
  }
  // The face's own text, for a face that is no window.
  const Cell* text = view::face::facet(face, view::face::TEXT);
  if (view::face::is_type(face, "window") || !text || type_of(text) != TYPE_STRING) return;
  constexpr u32 FONT_COLOR = 4;  // font! words: name size style angle color ...
  const Cell* font_colour = view::face::facet(view::face::facet(face, view::face::FONT), FONT_COLOR);
  // (The system's window-text colour, on Linux, is black.)
  ctx.st.text.colour = font_colour && type_of(font_colour) == TYPE_TUPLE ? colour_of_tuple(font_colour) : 0;
  // The text command reads its arguments from a block by position, so a small one is built for it:
  // the origin 0x0 at 0 and the face at 1.
  block::make_at(v[1], 2);
  Cell origin;
  pair::make_at(&origin, 0, 0);
  block::append_copy(v[1], &origin);
  block::append_copy(v[1], v[0]);
  CommandArgs a;
  a.node = series_node(v[1]);
  a.keyword = a.first = 0;
  a.last = 1;
  a.flag = true;  // the face's own text: its background is painted already
  // A quiet stop in the face's own text is swallowed so that the drawing that follows still takes
  // place. The answer false is ignored for the same reason.
  try {
    commands.text(ctx, a);
  } catch (const SilentStop&) {
  }
  // Back to the default, so that the font's colour does not carry over into the drawing that
  // follows.
  ctx.st.text.colour = 0;
}

}  // namespace qel::view::backend::draw
