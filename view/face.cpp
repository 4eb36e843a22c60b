#include "view/face.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "datatypes/context.hpp"
#include "datatypes/object.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/memory.hpp"
#include "platform/image_state.hpp"

namespace qel::view::face {

Cell* facet(const Cell* object, u32 index) {
  if (type_of(object) != TYPE_OBJECT) return nullptr;
  u32 ctx = object::context_of(object);
  if (index >= context::word_count(ctx)) return nullptr;
  return context::slot(ctx, index);
}

u32 type_symbol(const Cell* face) {
  const Cell* t = facet(face, TYPE);
  if (!t || type_of(t) != TYPE_WORD) return 0;
  return symbol::resolve(word::symbol_of(t));
}

namespace {
// The canonical symbols of the type names asked for, interned at their first
// use: painting asks at every frame, and interning a name costs far more
// than the comparison.
struct TypeName {
  const char* at;  // the text the name was asked for with last
  std::string text;
  u32 symbol;
};
std::vector<TypeName> g_type_names;  // a handful of names
QEL_IMAGE_SKIP(g_type_names);        // interned again at first use

u32 type_name_symbol(const char* name) {
  for (TypeName& t : g_type_names)
    if (t.at == name && std::strcmp(t.text.c_str(), name) == 0) return t.symbol;
  for (TypeName& t : g_type_names)
    if (t.text == name) {
      t.at = name;
      return t.symbol;
    }
  g_type_names.push_back({name, name, symbol::resolve(symbol::make(name))});
  return g_type_names.back().symbol;
}
}  // namespace

bool is_type(const Cell* face, const char* name) {
  u32 s = type_symbol(face);
  return s && s == type_name_symbol(name);
}

const Cell* handle_of(const Cell* face) {
  const Cell* state = facet(face, STATE);
  if (!state || type_of(state) != TYPE_BLOCK) return nullptr;
  u32 node = series_node(state);
  i32 at = series_index(state);
  const mem::Buffer* b = mem::buffer_of(node);
  if (at < 0 || u32(at) >= b->used() / sizeof(Cell)) return nullptr;
  const Cell* h = b->cells() + at;
  return type_of(h) == TYPE_HANDLE ? h : nullptr;
}

}  // namespace qel::view::face
