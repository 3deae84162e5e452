// Components with an owner and a creation order, and the reader that builds
// them from a stored layout in the component-stream text form:
//
//   object fmMAIN: TfmMAIN
//     Caption = 'Title'
//     object Button1: TButton
//       OnClick = Button1Click
//     end
//   end
//
// A class takes part in the layout through a table of its properties; a new
// property is a table entry, not new parsing code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// ---------------------------------------------------------------------------
// Values of the layout's text form.

struct TLayoutProperty;
using TLayoutProperties = std::vector<TLayoutProperty>;

struct TValue {
    enum class Kind { Integer, String, Ident, Set, List, Collection };
    Kind kind = Kind::Integer;
    long long integer = 0;                   // Integer
    std::string text;                        // String, Ident
    std::vector<std::string> items;          // Set members, List strings
    std::vector<TLayoutProperties> collection; // Collection items

    // Each raises EReadError when the value is of another kind.
    long long AsInteger() const;
    bool AsBoolean() const;                  // the identifiers True / False
    const std::string& AsString() const;
    const std::string& AsIdent() const;
    const std::vector<std::string>& AsSet() const;
    const std::vector<std::string>& AsList() const;
    const std::vector<TLayoutProperties>& AsCollection() const;
};

struct TLayoutProperty {
    std::string name;  // possibly dotted: "Font.Height", "SQL.Strings"
    TValue value;
};

// Parsed form of one "object Name: Class ... end" block.
struct TLayoutObject {
    std::string name;
    std::string className;
    TLayoutProperties properties;
    std::vector<TLayoutObject> children;
};

// Parses the whole text; raises EReadError with the line number on bad input.
TLayoutObject ParseLayout(std::string_view text);

// ---------------------------------------------------------------------------
// Property tables.

class TComponent;
class TReader;

using TPropertySetter =
    std::function<void(TComponent& instance, const TValue& value, TReader& reader)>;

struct TPropertyInfo {
    std::string name;
    TPropertySetter set;
};

// The properties one class adds; parent is the base class's table.
class TPropertyTable {
public:
    TPropertyTable(const TPropertyTable* parent, std::vector<TPropertyInfo> entries);
    // Looks in this table, then in the parents'; case-insensitive.
    const TPropertyInfo* Find(std::string_view name) const;

private:
    const TPropertyTable* parent_;
    std::vector<TPropertyInfo> entries_;
};

// Typed entry: Property<TButton>("Caption", [](TButton& b, const TValue& v, TReader&) {...})
template <class T, class F>
TPropertyInfo Property(std::string name, F f)
{
    return {std::move(name), [f](TComponent& c, const TValue& v, TReader& r) {
                f(static_cast<T&>(c), v, r);
            }};
}

// A reference to another component of the layout, bound once the whole
// layout has been read:
//   ReferenceProperty<TIBQuery, TIBDatabase>("Database", &TIBQuery::SetDatabase)
template <class T, class Target>
TPropertyInfo ReferenceProperty(std::string name, void (T::*set)(Target*));

// ---------------------------------------------------------------------------
// Components.

// In a component class: the name the layout knows it by.
#define VCL_DECLARE_CLASS(Name)                                               \
    static const char* StaticClassName() noexcept { return #Name; }           \
    const char* ClassName() const noexcept override { return #Name; }

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    // Destroys the owned components, last created first.
    ~TComponent() override;

    const std::string& Name() const noexcept { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }
    TComponent* Owner() const noexcept { return owner_; }

    // Owned components in the order of their creation.
    int ComponentCount() const noexcept { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const { return components_.at(static_cast<std::size_t>(index)).get(); }
    TComponent* FindComponent(std::string_view name) const;  // case-insensitive

    // Takes ownership; the component is appended to the creation order.
    TComponent& InsertComponent(std::unique_ptr<TComponent> component);
    // Destroys one owned component now.
    void DestroyComponent(TComponent* component) noexcept;

    bool Loading() const noexcept { return loading_; }
    bool Destroying() const noexcept { return destroying_; }

    // The class name the layout names this class by.
    virtual const char* ClassName() const noexcept = 0;
    virtual const TPropertyTable& Properties() const;
    static const TPropertyTable& ClassProperties();

    // Layout hooks, called by TReader.
    virtual void SetParentComponent(TComponent* parent);  // the enclosing object
    virtual void BindField(const std::string& name, TComponent* component);  // root only
    virtual TNotifyEvent FindMethod(const std::string& name);  // root only; empty if unknown
    // Told when the whole layout has been read and the references bound.
    virtual void Loaded();

protected:
    // Destroys owned components that match, last created first (a form
    // destroys its controls before its other components).
    void DestroyComponentsIf(const std::function<bool(const TComponent&)>& match) noexcept;

private:
    friend class TReader;
    TComponent* owner_;
    std::string name_;
    std::vector<std::unique_ptr<TComponent>> components_;
    bool loading_ = false;
    bool destroying_ = false;
};

// Creates a T owned by owner and returns it.
template <class T, class... Args>
T& CreateComponent(TComponent& owner, Args&&... args)
{
    auto p = std::make_unique<T>(&owner, std::forward<Args>(args)...);
    T& ref = *p;
    owner.InsertComponent(std::move(p));
    return ref;
}

// ---------------------------------------------------------------------------
// Class registry: the layout names classes, the registry makes them.

using TComponentFactory = std::function<std::unique_ptr<TComponent>(TComponent* owner)>;

void RegisterComponentClass(const std::string& className, TComponentFactory factory);

template <class T>
void RegisterComponentClass()
{
    RegisterComponentClass(T::StaticClassName(),
                           [](TComponent* owner) { return std::make_unique<T>(owner); });
}

// ---------------------------------------------------------------------------
// The reader.

class TReader {
public:
    explicit TReader(TComponent& root) : root_(root) {}

    // Reads the layout into root (whose class name must match the layout's),
    // creating each child in stored order, owned by root. Then binds the
    // references, calls afterRead (when given), and tells every component
    // read that loading has ended, in reading order, root first.
    void ReadRootComponent(const TLayoutObject& layout,
                           const std::function<void()>& afterRead = {});

    // For property setters: a reference to a component by name, bound once
    // the whole layout has been read.
    void AddFixup(std::string componentName, std::function<void(TComponent&)> bind);
    // For property setters: an event handler of the root, by name.
    TNotifyEvent FindMethod(const std::string& name);

    TComponent& Root() const noexcept { return root_; }
    // Components read, in reading order, root first.
    const std::vector<TComponent*>& ReadComponents() const noexcept { return read_; }

private:
    void ReadProperties(TComponent& instance, const TLayoutObject& layout);
    void ReadChildren(TComponent& parent, const TLayoutObject& layout);

    struct Fixup {
        std::string name;
        std::function<void(TComponent&)> bind;
    };
    TComponent& root_;
    std::vector<TComponent*> read_;
    std::vector<Fixup> fixups_;
};

// EReadError: a reference names a component of another class.
[[noreturn]] void RaiseInvalidReference(const std::string& componentName);

template <class T, class Target>
TPropertyInfo ReferenceProperty(std::string name, void (T::*set)(Target*))
{
    return {std::move(name), [set](TComponent& c, const TValue& v, TReader& reader) {
                T& instance = static_cast<T&>(c);
                reader.AddFixup(v.AsIdent(), [&instance, set](TComponent& target) {
                    auto* typed = dynamic_cast<Target*>(&target);
                    if (typed == nullptr)
                        RaiseInvalidReference(target.Name());
                    (instance.*set)(typed);
                });
            }};
}

// Case-insensitive comparison of ASCII names.
bool SameText(std::string_view a, std::string_view b) noexcept;
