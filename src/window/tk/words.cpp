// Obj, Word, List and Args: the values that cross between C++ and Tcl.
#include <limits>

#include "window/tk/state.h"

namespace tk {

namespace {

// The length is checked before the cast because Tcl 8.6 takes it as an int. The new object has no
// reference yet, so the caller must wrap it in an Obj, which then frees it.
Tcl_Obj* new_text(std::string_view text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("text too long for a Tcl word");
  }
  return Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
}

// Tcl's wide integer is signed: 9223372036854775807 still fits, while 9223372036854775808 would
// turn negative in the cast and goes as decimal text instead.
Tcl_Obj* new_unsigned(unsigned long long value) {
  if (value <= static_cast<unsigned long long>(std::numeric_limits<Tcl_WideInt>::max())) {
    return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(value));
  }
  return new_text(std::to_string(value));  // Tcl reads it back as a big integer
}

}  // namespace

// Raises the count of whatever it is given: a fresh object goes from 0 to 1 and is freed with the
// last Obj, while one that Tcl also holds is merely shared. Null is allowed and means no value.
Obj::Obj(Tcl_Obj* obj) : obj_(obj) {
  if (obj_ != nullptr) Tcl_IncrRefCount(obj_);
}

Obj::Obj(const Obj& other) : Obj(other.obj_) {}

Obj::Obj(Obj&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }

// The parameter is already a copy or a moved value, so a swap is enough. The old object leaves in
// `other` and is released when that is destroyed, which also makes self-assignment harmless.
Obj& Obj::operator=(Obj other) noexcept {
  std::swap(obj_, other.obj_);
  return *this;
}

Obj::~Obj() {
  if (obj_ != nullptr) Tcl_DecrRefCount(obj_);
}

bool Obj::empty() const {
  if (obj_ == nullptr) return true;
  int length = 0;
  // Asks for the string form, so an empty list counts as empty too.
  Tcl_GetStringFromObj(obj_, &length);
  return length == 0;
}

std::string Obj::str() const {
  if (obj_ == nullptr) return {};
  int length = 0;
  const char* text = Tcl_GetStringFromObj(obj_, &length);
  return std::string(text, static_cast<size_t>(length));
}

long long Obj::to_int() const {
  Tcl_WideInt value = 0;
  // The null interpreter keeps Tcl from writing its own message into a result; the Error below
  // carries the text. A null Obj fails the same way, reported as got "".
  if (obj_ == nullptr || Tcl_GetWideIntFromObj(nullptr, obj_, &value) != TCL_OK) {
    throw Error("expected integer but got \"" + str() + "\"");
  }
  return value;
}

double Obj::to_double() const {
  double value = 0;
  if (obj_ == nullptr || Tcl_GetDoubleFromObj(nullptr, obj_, &value) != TCL_OK) {
    throw Error("expected floating-point number but got \"" + str() + "\"");
  }
  return value;
}

bool Obj::to_bool() const {
  int value = 0;
  if (obj_ == nullptr || Tcl_GetBooleanFromObj(nullptr, obj_, &value) != TCL_OK) {
    throw Error("expected boolean value but got \"" + str() + "\"");
  }
  return value != 0;
}

std::vector<Obj> Obj::to_list() const {
  if (obj_ == nullptr) return {};
  int count = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(nullptr, obj_, &count, &items) != TCL_OK) {
    throw Error("expected a list but got \"" + str() + "\"");
  }
  std::vector<Obj> out;
  out.reserve(static_cast<size_t>(count));
  // The array belongs to the list object and may go when that is converted or freed. Each Obj
  // takes its own reference, so the elements outlive the list.
  for (int i = 0; i < count; ++i) out.emplace_back(items[i]);
  return out;
}

std::vector<std::string> Obj::to_strings() const {
  std::vector<std::string> out;
  for (const Obj& item : to_list()) out.push_back(item.str());
  return out;
}

// A null pointer becomes an empty word; building a string_view from it directly would be undefined
// behaviour.
Word::Word(const char* text) : obj_(new_text(text == nullptr ? std::string_view() : std::string_view(text))) {}
Word::Word(std::string_view text) : obj_(new_text(text)) {}
Word::Word(const std::string& text) : obj_(new_text(text)) {}
Word::Word(int value) : obj_(Tcl_NewWideIntObj(value)) {}
Word::Word(long value) : obj_(Tcl_NewWideIntObj(value)) {}
Word::Word(long long value) : obj_(Tcl_NewWideIntObj(value)) {}
Word::Word(unsigned value) : obj_(Tcl_NewWideIntObj(value)) {}
Word::Word(unsigned long value) : obj_(new_unsigned(value)) {}
Word::Word(unsigned long long value) : obj_(new_unsigned(value)) {}
Word::Word(double value) : obj_(Tcl_NewDoubleObj(value)) {}

// The raw pointers in `objs` are borrowed from items_. Tcl_NewListObj adds a reference to each
// element, so the result stays valid after this List is gone. Elements are passed as objects, so
// none needs quoting.
List::operator Word() const {
  std::vector<Tcl_Obj*> objs;
  objs.reserve(items_.size());
  for (const Word& item : items_) objs.push_back(item.get());
  return Word(Obj(Tcl_NewListObj(static_cast<int>(objs.size()), objs.data())));
}

const Obj& Args::operator[](size_t i) const {
  // Lets a callback read its arguments without counting them first: index 2 with two arguments
  // throws "expected at least 3, got 2".
  if (i >= items_.size()) {
    throw Error("wrong # args: expected at least " + std::to_string(i + 1) + ", got " +
                std::to_string(items_.size()));
  }
  return items_[i];
}

}  // namespace tk
