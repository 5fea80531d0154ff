// A small settings document over TinyXML: one XML file, its root element,
// child elements and attributes read and written as text or decimal
// integers. Exported by libmailnotify; the VHD library keeps its snapshot
// metadata with it. Element pointers stay valid while the object and the
// element live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "platform/wintypes.h"

class TiXmlDocument;
class TiXmlElement;

// Size of the path field and of the text buffers that the three-argument
// GetAttribute fills (the mail settings' field size).
constexpr size_t CXML_PATH_LENGTH = 264;
constexpr size_t CXML_TEXT_LENGTH = 256;

class CXml {
public:
    CXml(char* path, char* defaultDocument);
    ~CXml();
    CXml(const CXml&) = delete;
    CXml& operator=(const CXml&) = delete;

    BOOL GetReady();
    int GetRoot(TiXmlElement** out);
    uint32_t GetChildCount(TiXmlElement* parent);
    int GetChildNode(TiXmlElement* parent, uint32_t index, TiXmlElement** out);
    int AppendChild(TiXmlElement* parent, char* name, TiXmlElement** out);
    int RemoveChild(TiXmlElement* parent, TiXmlElement* child);

    int SetAttribute(TiXmlElement* element, const char* name, const char* value);
    // Copies at most CXML_TEXT_LENGTH bytes with the terminator; a missing
    // attribute leaves out untouched.
    int GetAttribute(TiXmlElement* element, const char* name, char* out);
    // The same with the caller's buffer size (longer values are cut).
    int GetAttribute(TiXmlElement* element, const char* name, char* out, size_t outSize);
    int SetAttributeLong(TiXmlElement* element, const char* name, int value);
    int GetAttributeLong(TiXmlElement* element, const char* name, int* out);

    // Writes the whole document; a write failure is not reported. The
    // second form creates the file with the given mode and tightens an
    // existing file to it (settings holding secrets use 0600).
    int Save(const char* path);
    int Save(const char* path, mode_t mode);

    // Binary forms: not supported, -1.
    int GetAttribute(TiXmlElement* element, const char* name, uint8_t* out, uint32_t* length);
    int SetAttribute(TiXmlElement* element, const char* name, uint8_t* value, uint32_t length);
    // Not supported: 0 and nothing done.
    int SetNodeValue(TiXmlElement* element, const char* value);
    int SetNodeValue(TiXmlElement* element, uint32_t value);
    int GetNodeValue(TiXmlElement* element, char* out);
    int GetNodeValueLong(TiXmlElement* element);
    int DeleteAllNode(TiXmlElement* element);

private:
    CHAR path_[CXML_PATH_LENGTH];
    TiXmlDocument* document_;
    TiXmlElement* root_;
    BOOL ready_;
};
