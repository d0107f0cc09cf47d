/*
 * Turns an XML document into a tree of nodes and offers lookups on it by namespace URI and local
 * name. The parser checks the size first, builds nodes in document order with a stack of open
 * elements, and gives out the tree only if the whole document was read without an error. Lookups
 * return copies of strings or plain pointers into the tree, and those pointers hold only as long
 * as the root that owns them lives.
 */
#include "onvif/SafeXml.h"

#include <QXmlStreamReader>

namespace Onvif {

const TXmlNode* TXmlNode::Child(const QString& wantedNs, const QString& wantedName) const
{
    for (const auto& child : children) {
        if (child->name == wantedName && child->ns == wantedNs)
            return child.get();
    }
    return nullptr;
}

// Searches depth first: a child is tested before what lies below it, and its whole subtree before
// the next sibling. A match deep inside the first child therefore wins over the second child
// itself. The recursion goes as deep as the tree, which maxDepth bounds for a parsed document.
const TXmlNode* TXmlNode::Find(const QString& wantedNs, const QString& wantedName) const
{
    for (const auto& child : children) {
        if (child->name == wantedName && child->ns == wantedNs)
            return child.get();
        if (const TXmlNode* below = child->Find(wantedNs, wantedName))
            return below;
    }
    return nullptr;
}

std::vector<const TXmlNode*> TXmlNode::Children(const QString& wantedNs,
                                                const QString& wantedName) const
{
    std::vector<const TXmlNode*> out;
    for (const auto& child : children) {
        if (child->name == wantedName && child->ns == wantedNs)
            out.push_back(child.get());
    }
    return out;
}

QString TXmlNode::Attribute(const QString& wantedName) const
{
    for (const TAttribute& attribute : attributes) {
        if (attribute.name == wantedName)
            return attribute.value;
    }
    return {};
}

// An empty result can mean a missing step or an element without text. An empty path gives this
// node's own text.
QString TXmlNode::TextAt(const QString& wantedNs, std::initializer_list<const char*> path) const
{
    const TXmlNode* node = this;
    for (const char* step : path) {
        node = node->Child(wantedNs, QLatin1String(step));
        if (!node)
            return {};
    }
    return node->text;
}

std::unique_ptr<TXmlNode> ParseSafeXml(const QByteArray& document, QString* error,
                                       const TXmlLimits& limits)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return std::unique_ptr<TXmlNode>();
    };
    if (document.size() > limits.maxBytes)
        return fail(QStringLiteral("the answer is larger than %1 bytes").arg(limits.maxBytes));

    QXmlStreamReader reader(document);
    // Nothing declared in a document may be expanded; a DTD is refused below
    // as soon as it is seen, this is the second fence.
    reader.setEntityExpansionLimit(0);
    std::unique_ptr<TXmlNode> root;
    // Elements not yet closed, the innermost last. The pointers stay valid while the tree grows,
    // because a growing children vector moves its unique_ptrs and not the nodes they own.
    std::vector<TXmlNode*> open;
    qsizetype elements = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            return fail(QStringLiteral("the answer declares a document type, which is refused"));
        case QXmlStreamReader::EntityReference:
            return fail(QStringLiteral("the answer uses an entity, which is refused"));
        case QXmlStreamReader::StartElement: {
            // Tested before the push: with maxDepth 64 the root passes at size 0 and the 65th
            // level is refused.
            if (int(open.size()) >= limits.maxDepth)
                return fail(QStringLiteral("the answer nests deeper than %1").arg(limits.maxDepth));
            if (++elements > limits.maxElements)
                return fail(
                    QStringLiteral("the answer has more than %1 elements").arg(limits.maxElements));
            auto node = std::make_unique<TXmlNode>();
            node->ns = reader.namespaceUri().toString();
            node->name = reader.name().toString();
            const QXmlStreamAttributes attributes = reader.attributes();
            for (const QXmlStreamAttribute& attribute : attributes)
                node->attributes.push_back({attribute.namespaceUri().toString(),
                                            attribute.name().toString(),
                                            attribute.value().toString()});
            TXmlNode* raw = node.get();
            if (open.empty()) {
                if (root)
                    return fail(QStringLiteral("the answer has more than one root element"));
                root = std::move(node);
            } else {
                open.back()->children.push_back(std::move(node));
            }
            open.push_back(raw);
            break;
        }
        case QXmlStreamReader::EndElement:
            if (!open.empty()) {
                // Trimmed only at the end tag, since text may come in several pieces around child
                // elements and trimming each piece would lose the blanks between them.
                open.back()->text = open.back()->text.trimmed();
                open.pop_back();
            }
            break;
        case QXmlStreamReader::Characters:
            if (!open.empty())
                open.back()->text += reader.text();
            break;
        default:
            break;
        }
    }
    // An error also ends the loop through atEnd, so a half-built tree has to be dropped here.
    if (reader.hasError())
        return fail(
            QStringLiteral("the answer is not well-formed XML (%1)").arg(reader.errorString()));
    if (!root)
        return fail(QStringLiteral("the answer is empty"));
    return root;
}

} // namespace Onvif
