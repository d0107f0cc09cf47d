#pragma once

#include <memory>
#include <vector>

#include <QByteArray>
#include <QString>

namespace Onvif {

// One element of a document read by ParseSafeXml: names by namespace URI,
// never by prefix, since every device picks its own prefixes.
struct TXmlNode
{
    struct TAttribute
    {
        QString ns, name, value;
    };
    QString ns, name;
    QString text; // the element's own character data, trimmed
    std::vector<TAttribute> attributes;
    std::vector<std::unique_ptr<TXmlNode>> children;

    // The first child with this namespace and local name, or nullptr.
    const TXmlNode* Child(const QString& ns, const QString& name) const;
    // The first element below this one (at any depth) with that name, or nullptr.
    const TXmlNode* Find(const QString& ns, const QString& name) const;
    // The children with that name.
    std::vector<const TXmlNode*> Children(const QString& ns, const QString& name) const;
    // The attribute's value by local name (any namespace), empty when absent.
    QString Attribute(const QString& name) const;
    // The text of a path of children, each in namespace ns; empty when one is missing.
    QString TextAt(const QString& ns, std::initializer_list<const char*> path) const;
};

struct TXmlLimits
{
    qsizetype maxBytes = 1024 * 1024;
    int maxDepth = 64;
    qsizetype maxElements = 20000;
};

// Reads a document from a peer that may be hostile: any DTD is refused (so no
// entity of its own can be declared, let alone expanded), an entity reference
// other than the five XML predefines is refused, and size, depth and element
// count are bounded. Returns nullptr with *error set when refused.
std::unique_ptr<TXmlNode> ParseSafeXml(const QByteArray& document, QString* error,
                                       const TXmlLimits& limits = {});

} // namespace Onvif
