#pragma once
// The streaming side of XML: a reader reports what it finds in a document as events to an
// `xml_reader_interface`, in document order (start of an element, its attributes, its first
// text, then for each child the child's events and the text after it, end of the element).
// `binary_reader` is the handler that builds an `xml_tag` tree from those events. Handlers are
// called on the reader's thread; one document per handler at a time.
#include "common/string.h"
#include "xml/xml_tag.h"

#include <string>
#include <vector>

// Every operation does nothing unless a handler overrides it.
class xml_reader_interface {
public:
    virtual ~xml_reader_interface() = default;

    virtual void OnStartDocument() {}
    virtual void OnEndDocument() {}
    virtual void OnStartElement(const std::string& name) { (void)name; }
    virtual void OnEndElement() {}
    virtual void OnAttribute(const std::string& name, const Common::String& value) {
        (void)name;
        (void)value;
    }
    virtual void OnText(const Common::String& text) { (void)text; }
    // A text as the UTF-8 bytes the document holds (binary XML); by default turned to UTF-16
    // and handed to OnText.
    virtual void OnUtf8Text(std::string&& text);
    // The document nests elements deeper than MaxXmlDepth; reading ends with a failure.
    virtual void OnTooDeep() {}
    // The document names an element or attribute longer than MaxXmlNameLength; reading ends
    // with a failure.
    virtual void OnNameTooLong() {}
    // Before the reader keeps a name the document defines (binary XML) of length bytes; a
    // handler that answers false has recorded a failure on the file, and reading ends.
    virtual bool OnNameDefinition(size_t length) {
        (void)length;
        return true;
    }
    // Before the reader reads an attribute value of length bytes (binary XML); a handler that
    // answers false has recorded a failure on the file, and the value is not read.
    virtual bool OnAttributeLength(size_t length) {
        (void)length;
        return true;
    }
    // A text the document keeps as narrow bytes (binary layout 2 only).
    virtual void OnNarrowText(const std::string& text) { (void)text; }
};

// Builds a tree into *output (the caller's owning pointer): the first element becomes the root,
// replacing and destroying a tree held there; later elements are appended to the innermost
// open element, whose texts the text events fill. The first value of a repeated attribute
// stays. Narrow texts are not stored. Events that do not fit the order above (a text or an
// attribute outside any element, an end with nothing open) are reported and ignored.
class binary_reader : public xml_reader_interface {
public:
    explicit binary_reader(xml_tag** output) : Output(output) {}

    void OnStartDocument() override;
    void OnEndDocument() override;
    void OnStartElement(const std::string& name) override;
    void OnEndElement() override;
    void OnAttribute(const std::string& name, const Common::String& value) override;
    void OnText(const Common::String& text) override;

private:
    xml_tag** Output;
    std::vector<xml_tag*> tagStack;  // the open tags, innermost last; owned by the tree
};
