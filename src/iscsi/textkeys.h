// The text data segment of Login and Text PDUs: name=value pairs, each
// ended by a zero byte.
#pragma once

#include <cstddef>

struct iscsi_pdu_incore;

int add_key_value(iscsi_pdu_incore* pdu, const char* key, const char* value);
int get_key_value(const char* key, const iscsi_pdu_incore* pdu, char* destination, int destinationSize);
int has_key_value(const char* key, const iscsi_pdu_incore* pdu);
// Walks a text segment in place; the BSD strsep of the C library splits values.
char* find_next_key(char** cursor, int* remaining, char** value);
size_t strcspn2(const char* text, const char* delimiters);

// A number as the login keys carry it: the leading decimal digits, 0 when
// there are none. Saturates instead of wrapping.
unsigned long iscsi_key_number(const char* text);
