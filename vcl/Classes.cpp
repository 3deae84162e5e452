/*
 * Turns a stored text layout into a tree of named objects and values, then builds live components
 * from it. ParseLayout makes the tree without touching a component. TReader walks that tree,
 * creates children through the class registry and sets properties through each class's property
 * table. References between components are queued while reading and bound once all components
 * exist; only then does the caller's hook run, followed by Loaded on each component. The root owns
 * every component read, however deeply the layout nests them, and destroys them last created
 * first.
 */
#include "Classes.h"

#include "SysUtils.h"

#include <algorithm>
#include <cctype>
#include <map>

// The sizes are compared first, since std::equal reads as many characters of b as a has. The casts
// matter because toupper is undefined for negative char values.
bool SameText(std::string_view a, std::string_view b) noexcept
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

namespace {

// Makes the registry key, so that class names are found whatever their case.
std::string UpperCase(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

[[noreturn]] void InvalidValue()
{
    // Carries no property name; ReadProperties catches it and puts the component and property in
    // front.
    throw EReadError("Invalid property value");
}

// ---------------------------------------------------------------------------
// The layout's text form, read token by token.

class LayoutParser {
public:
    // Keeps a view, not a copy: the text must outlive the parser. The strings in the result are
    // copies.
    explicit LayoutParser(std::string_view text) : text_(text) {}

    TLayoutObject ParseRoot()
    {
        TLayoutObject root = ParseObject();
        SkipBlanks();
        // A position short of the end means more text follows the root's closing 'end'.
        if (pos_ != text_.size())
            Fail("text after the last 'end'");
        return root;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const
    {
        // The line is where the parser stands now, which is after any blanks skipped while looking
        // for the expected token.
        throw EReadError("Invalid stored layout, line " + std::to_string(line_) + ": " + what);
    }

    // The character at pos_ + ahead, or '\0' past the end: every read of the
    // text goes through here, so a cut layout ends in a parse failure.
    char At(std::size_t ahead = 0) const noexcept
    {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }

    void SkipBlanks()
    {
        // Lines are counted only here. That is enough, because no other token may contain a
        // newline: a quoted string that reaches one fails.
        for (char c = At(); c == ' ' || c == '\t' || c == '\r' || c == '\n'; c = At()) {
            if (c == '\n')
                ++line_;
            ++pos_;
        }
    }

    bool AtEnd()
    {
        SkipBlanks();
        // Compares positions, since At() gives '\0' both past the end and for a null character in
        // the text.
        return pos_ >= text_.size();
    }

    char Peek()
    {
        SkipBlanks();
        return At();
    }

    void Expect(char c)
    {
        if (Peek() != c)
            Fail(std::string("'") + c + "' expected");
        ++pos_;
    }

    static bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
    static bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

    // An identifier, possibly dotted ("Font.Height").
    std::string Ident()
    {
        SkipBlanks();
        if (!IsIdentStart(At()))
            Fail("identifier expected");
        const std::size_t start = pos_;
        // Dots are taken as part of the name, so "SQL.Strings" is one identifier and is looked up
        // whole.
        while (IsIdentChar(At()) || At() == '.')
            ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    bool PeekKeyword(std::string_view word)
    {
        SkipBlanks();
        // Looks without consuming; callers then call Ident() to step over the word. The check on
        // the next character keeps a name such as "endpoint" from being read as "end". Near the
        // end of the text substr returns fewer characters, and the sizes then differ.
        return SameText(text_.substr(pos_, word.size()), word) && !IsIdentChar(At(word.size()));
    }

    TLayoutObject ParseObject()
    {
        if (!PeekKeyword("object"))
            Fail("'object' expected");
        // Steps over the keyword 'object'.
        Ident();
        TLayoutObject object;
        object.name = Ident();
        Expect(':');
        object.className = Ident();
        for (;;) {
            // Tested ahead of the property branch so that a cut layout is reported as a missing
            // 'end' and not as a missing identifier.
            if (AtEnd())
                Fail("'end' expected");
            // The keywords are tested before properties, so no property can be named "end" or
            // "object".
            if (PeekKeyword("end")) {
                Ident();
                return object;
            }
            // Children and properties go into separate lists, so their order relative to each
            // other is not kept; within each list it is.
            if (PeekKeyword("object"))
                object.children.push_back(ParseObject());
            else
                object.properties.push_back(ParseProperty());
        }
    }

    TLayoutProperty ParseProperty()
    {
        TLayoutProperty property;
        property.name = Ident();
        Expect('=');
        property.value = ParseValue();
        return property;
    }

    TValue ParseValue()
    {
        TValue value;
        // The first character alone decides the kind, and only the fields for that kind are
        // filled. The accessors of TValue check the kind before they return a field.
        const char c = Peek();
        if (c == '\'' || c == '#') {
            value.kind = TValue::Kind::String;
            value.text = StringLiteral();
        } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            value.kind = TValue::Kind::Integer;
            value.integer = Integer();
        } else if (c == '[') {
            value.kind = TValue::Kind::Set;
            ++pos_;
            while (Peek() != ']') {
                value.items.push_back(Ident());
                // After a comma the loop tests for ']' again, so "[fsBold,]" gives one item. At
                // the end of the text Ident() fails, which ends the loop.
                if (Peek() == ',')
                    ++pos_;
                else if (Peek() != ']')
                    Fail("',' or ']' expected");
            }
            ++pos_;
        } else if (c == '(') {
            value.kind = TValue::Kind::List;
            ++pos_;
            while (Peek() != ')') {
                // Peek() gives '\0' at the end, which is not ')', so the end has to be caught here
                // to name the missing bracket.
                if (AtEnd())
                    Fail("')' expected");
                const char item = Peek();
                // List items are separated by blanks alone and are all kept as text; a number is
                // rewritten in plain decimal, so 007 becomes "7".
                if (item == '\'' || item == '#')
                    value.items.push_back(StringLiteral());
                else if (item == '-' || std::isdigit(static_cast<unsigned char>(item)))
                    value.items.push_back(std::to_string(Integer()));
                else
                    value.items.push_back(Ident());
            }
            ++pos_;
        } else if (c == '<') {
            value.kind = TValue::Kind::Collection;
            ++pos_;
            while (Peek() != '>') {
                if (!PeekKeyword("item"))
                    Fail("'item' expected");
                Ident();
                TLayoutProperties item;
                // An item's properties are parsed like those of an object, so a collection may
                // hold further collections. Its 'end' closes the item, and '>' closes the
                // collection.
                while (!PeekKeyword("end")) {
                    if (AtEnd())
                        Fail("'end' expected");
                    item.push_back(ParseProperty());
                }
                Ident();
                value.collection.push_back(std::move(item));
            }
            ++pos_;
        } else if (IsIdentStart(c)) {
            value.kind = TValue::Kind::Ident;
            value.text = Ident();
        } else {
            Fail("property value expected");
        }
        return value;
    }

    long long Integer()
    {
        SkipBlanks();
        const std::size_t start = pos_;
        if (At() == '-')
            ++pos_;
        while (std::isdigit(static_cast<unsigned char>(At())))
            ++pos_;
        const std::string digits(text_.substr(start, pos_ - start));
        // The limit of 18 characters counts the minus sign. Any 18-digit number fits in a long
        // long, so stoll can't overflow.
        if (digits.empty() || digits == "-" || digits.size() > 18)
            Fail("integer expected");
        return std::stoll(digits);
    }

    // 'quoted' parts with '' for a quote, #13 character codes, joined by '+'.
    std::string StringLiteral()
    {
        std::string result;
        for (;;) {
            // Peek() skips blanks, so after a '+' the next part may stand on a following line.
            const char c = Peek();
            if (c == '\'') {
                ++pos_;
                for (;;) {
                    if (pos_ >= text_.size() || At() == '\n')
                        Fail("unterminated string");
                    if (At() == '\'') {
                        // Two quotes stand for one and the string goes on: 'It''s' gives It's. At
                        // the end of the text At(1) is '\0', so the quote counts as the closing
                        // one.
                        if (At(1) == '\'') {
                            result += '\'';
                            pos_ += 2;
                            continue;
                        }
                        ++pos_;
                        break;
                    }
                    result += At();
                    ++pos_;
                }
            } else if (c == '#') {
                ++pos_;
                const long long code = Integer();
                // Integer() accepts a minus sign, hence the lower bound. Each code becomes a
                // single byte.
                if (code < 0 || code > 255)
                    Fail("character code out of range");
                result += static_cast<char>(code);
            } else {
                Fail("string expected");
            }
            // Parts follow each other directly, or are joined by '+' across
            // lines; a blank alone separates two strings of a list.
            if (At() == '\'' || At() == '#')
                continue;
            // Looking for '+' skips blanks and may count lines. If there is none, both are put
            // back, so the next reader of blanks counts those lines once. For 'UPDATE X' followed
            // by 'SET Y = :P00' on the next line this ends the first string, and the list gets two
            // items.
            const std::size_t pos = pos_;
            const int line = line_;
            if (Peek() == '+') {
                ++pos_;
                continue;
            }
            pos_ = pos;
            line_ = line;
            break;
        }
        return result;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

std::map<std::string, TComponentFactory>& ClassRegistry()
{
    // Created on first use, so a class can be registered from another file's static initializer
    // whatever the order of initialization.
    static std::map<std::string, TComponentFactory> registry;
    return registry;
}

}  // namespace

TLayoutObject ParseLayout(std::string_view text)
{
    // The parser lives only for this call, so the view it holds need only last that long.
    return LayoutParser(text).ParseRoot();
}

// ---------------------------------------------------------------------------
// TValue

long long TValue::AsInteger() const
{
    if (kind != Kind::Integer)
        InvalidValue();
    return integer;
}

bool TValue::AsBoolean() const
{
    if (kind == Kind::Ident && SameText(text, "True"))
        return true;
    if (kind == Kind::Ident && SameText(text, "False"))
        return false;
    // Reached for other kinds and for any other word: a number such as 1 is not taken as a
    // Boolean.
    InvalidValue();
}

const std::string& TValue::AsString() const
{
    if (kind != Kind::String)
        InvalidValue();
    return text;
}

const std::string& TValue::AsIdent() const
{
    if (kind != Kind::Ident)
        InvalidValue();
    return text;
}

const std::vector<std::string>& TValue::AsSet() const
{
    // Sets and lists share the items field, so this check is what tells them apart.
    if (kind != Kind::Set)
        InvalidValue();
    return items;
}

const std::vector<std::string>& TValue::AsList() const
{
    if (kind != Kind::List)
        InvalidValue();
    return items;
}

const std::vector<TLayoutProperties>& TValue::AsCollection() const
{
    if (kind != Kind::Collection)
        InvalidValue();
    return collection;
}

// ---------------------------------------------------------------------------
// TPropertyTable

TPropertyTable::TPropertyTable(const TPropertyTable* parent, std::vector<TPropertyInfo> entries)
    : parent_(parent), entries_(std::move(entries))
{
}

const TPropertyInfo* TPropertyTable::Find(std::string_view name) const
{
    // Searches the class's own entries before those of its ancestors, so a derived class can
    // replace an inherited property by giving it the same name. The result points into the table
    // and is valid as long as the table is.
    for (const TPropertyTable* table = this; table != nullptr; table = table->parent_) {
        for (const TPropertyInfo& entry : table->entries_)
            if (SameText(entry.name, name))
                return &entry;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// TComponent

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner) {}

TComponent::~TComponent()
{
    destroying_ = true;
    // Runs after the destructor bodies of derived classes, so those can still use the owned
    // components.
    DestroyComponentsIf([](const TComponent&) { return true; });
}

TComponent* TComponent::FindComponent(std::string_view name) const
{
    for (const auto& component : components_)
        if (!component->name_.empty() && SameText(component->name_, name))
            return component.get();
    return nullptr;
}

TComponent& TComponent::InsertComponent(std::unique_ptr<TComponent> component)
{
    // Takes ownership and sets the owner, whatever was passed to the constructor. The component
    // must not be null. The returned reference stays valid when the list grows, since only the
    // pointers move.
    component->owner_ = this;
    components_.push_back(std::move(component));
    return *components_.back();
}

void TComponent::DestroyComponent(TComponent* component) noexcept
{
    // Compares addresses, so a null pointer or a component owned by another does nothing.
    DestroyComponentsIf([component](const TComponent& c) { return &c == component; });
}

void TComponent::DestroyComponentsIf(const std::function<bool(const TComponent&)>& match) noexcept
{
    // Last created first. Each is taken out of the list before it is
    // destroyed, so that it is never reachable half-destroyed.
    for (std::size_t i = components_.size(); i > 0; --i) {
        // A destructor may remove siblings from this same list, so the size is read again each
        // time. With five components, if destroying the fifth also removes two more, i = 4 and 3
        // are passed over and the loop goes on at 2.
        if (i > components_.size() || !match(*components_[i - 1]))
            continue;
        std::unique_ptr<TComponent> doomed = std::move(components_[i - 1]);
        components_.erase(components_.begin() + static_cast<std::ptrdiff_t>(i - 1));
        // Set before the destructor starts, so that the destructors of derived classes already see
        // it.
        doomed->destroying_ = true;
        doomed.reset();
    }
}

// The two setters discard the number but still call AsInteger, so a value of another kind is
// refused.
const TPropertyTable& TComponent::ClassProperties()
{
    // Non-visual components store their place on the design surface; it has
    // no effect at run time.
    static const TPropertyTable table(
        nullptr, {
                     {"Left", [](TComponent&, const TValue& v, TReader&) { v.AsInteger(); }},
                     {"Top", [](TComponent&, const TValue& v, TReader&) { v.AsInteger(); }},
                 });
    return table;
}

const TPropertyTable& TComponent::Properties() const
{
    return ClassProperties();
}

// Does nothing by default. The reader passes the component that encloses this one in the layout,
// which may differ from its owner, the root.
void TComponent::SetParentComponent(TComponent*) {}

void TComponent::BindField(const std::string&, TComponent*) {}

TNotifyEvent TComponent::FindMethod(const std::string&)
{
    // An empty function means that there is no such method; TReader::FindMethod turns it into an
    // error.
    return {};
}

void TComponent::Loaded()
{
    // An override must call this one, or the component stays marked as loading.
    loading_ = false;
}

// ---------------------------------------------------------------------------
// Registry and reader

void RegisterComponentClass(const std::string& className, TComponentFactory factory)
{
    // Registering a name again replaces its factory, so repeated registration is harmless.
    ClassRegistry()[UpperCase(className)] = std::move(factory);
}

void TReader::ReadRootComponent(const TLayoutObject& layout, const std::function<void()>& afterRead)
{
    // Checked before the root is changed in any way.
    if (!SameText(layout.className, root_.ClassName()))
        throw EReadError("Invalid stored layout: class " + layout.className + " is not " +
                         root_.ClassName());
    root_.loading_ = true;
    root_.SetName(layout.name);
    // The root goes in first and its children follow as they are created, which fixes the order of
    // the Loaded calls below.
    read_.push_back(&root_);
    ReadProperties(root_, layout);
    ReadChildren(root_, layout);

    // Runs only when the whole tree exists, so a reference may point forward, backward or to the
    // root. The root is compared separately because it isn't in its own component list.
    for (const Fixup& fixup : fixups_) {
        TComponent* target =
            SameText(fixup.name, root_.Name()) ? &root_ : root_.FindComponent(fixup.name);
        if (target == nullptr)
            throw EReadError("Invalid stored layout: unresolved reference to " + fixup.name);
        fixup.bind(*target);
    }
    fixups_.clear();

    // The hook sees all references bound but runs before any Loaded call. An empty function is
    // allowed.
    if (afterRead)
        afterRead();
    for (TComponent* component : read_)
        component->Loaded();
}

void TReader::ReadChildren(TComponent& parent, const TLayoutObject& layout)
{
    for (const TLayoutObject& child : layout.children) {
        const auto factory = ClassRegistry().find(UpperCase(child.className));
        if (factory == ClassRegistry().end())
            throw EReadError("Class " + child.className + " not found");
        // All components share the root's one list, so a name must be unique across the whole
        // layout and not just among siblings.
        if (root_.FindComponent(child.name) != nullptr)
            throw EReadError("A component named " + child.name + " already exists");
        std::unique_ptr<TComponent> created = factory->second(&root_);
        // Set before the name and properties, so that setters can tell stored values from later
        // changes.
        created->loading_ = true;
        created->SetName(child.name);
        // The root owns the component before its properties are read, so an error in a setter
        // doesn't leak it. Use the reference from here on, as the pointer has been moved away.
        TComponent& component = root_.InsertComponent(std::move(created));
        read_.push_back(&component);
        root_.BindField(child.name, &component);
        // The parent is set before the properties, so a setter may rely on it.
        component.SetParentComponent(&parent);
        // A component's own properties come before its children, and its children before its next
        // sibling.
        ReadProperties(component, child);
        ReadChildren(component, child);
    }
}

void TReader::ReadProperties(TComponent& instance, const TLayoutObject& layout)
{
    for (const TLayoutProperty& property : layout.properties) {
        // The virtual call gives the table of the component's actual class.
        const TPropertyInfo* info = instance.Properties().Find(property.name);
        if (info == nullptr)
            throw EReadError("Error reading " + instance.Name() + "." + property.name +
                             ": Property " + property.name + " does not exist");
        try {
            info->set(instance, property.value, *this);
        } catch (const EReadError& e) {
            // Adds the place to the setter's message, for example "Error reading Main.Value:
            // Invalid property value". Exceptions of other types pass through unchanged.
            throw EReadError("Error reading " + instance.Name() + "." + property.name + ": " +
                             e.Message());
        }
    }
}

void TReader::AddFixup(std::string componentName, std::function<void(TComponent&)> bind)
{
    // Stored until ReadRootComponent has read everything. What the callback captures must live
    // until then.
    fixups_.push_back({std::move(componentName), std::move(bind)});
}

void RaiseInvalidReference(const std::string& componentName)
{
    throw EReadError("Invalid property value: " + componentName + " is of another class");
}

TNotifyEvent TReader::FindMethod(const std::string& name)
{
    TNotifyEvent method = root_.FindMethod(name);
    // Throws here, while the property is being read, so the message also names the component and
    // event that asked for the method.
    if (!method)
        throw EReadError("Method " + name + " not found in " + root_.ClassName());
    return method;
}
