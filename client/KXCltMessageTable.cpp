// The program's message table: the English and German texts of the toolkit
// codes, as a message compiler would have built them from the message file
// (each text closed by a carriage return and a line feed). The texts are the
// product's own and are kept exactly as they were written, slips included.
#include <mutex>
#include <string>
#include <unordered_map>

#include "client/KXCltElementIError.h"

namespace {

// One toolkit code with its text in both languages. The pointers name string literals, which live
// as long as the program, so nothing here is owned or freed. The literals stand without their line
// ending; registerMessageTable adds it while copying them. A third language would need a field
// here, an initialiser in the rows, and a map and a registration call of its own there.
struct Message {
  // The complete 32-bit id is the key, not just its low 16 bits. 0x600004E4 and 0xE00004E4 share
  // the number 0x4E4 (1252) but differ in severity, 1 against 3, and have unrelated texts: a
  // server version and a failed item validation. Keyed by the number alone, one of the two would
  // be lost.
  DWORD code;
  // Reaches the caller as written: getToolkitMessage formats with FORMAT_MESSAGE_IGNORE_INSERTS,
  // so a sequence such as %1 would be shown, not replaced. Its buffer has 2048 characters; less
  // the line ending and the closing null, 2045 remain for the text. With a longer one
  // FormatMessageW fails and the lookup returns FALSE.
  const wchar_t* english;
  // Must not be null, as must the English text, because registration builds a std::wstring from
  // it. A row that leaves out this last initialiser still compiles and gets a null pointer here,
  // so a new row needs both texts written out.
  const wchar_t* german;
};

// The top bits of a code give severity and customer flag: 0x6 is severity 1, 0xA severity 2 and
// 0xE severity 3, each with bit 29 set. A row without that bit could not be reached, since
// getToolkitMessage refuses such a code first. 0xE00003E8 thus reads as severity 3, customer flag,
// number 0x3E8 (1000). The numbers have gaps: 0xE00003FB has no row, so its lookup gives FALSE.
// The rows ascend by code, but for the reader's sake alone, as the maps built from them keep no
// order.
constexpr Message kMessages[] = {
    {0x600004E4, L"OPC server version 1.0A.", L"OPC Server Version 1.0A."},
    {0x600004E6, L"OPC server version 2.0.", L"OPC Server Version 2.0."},
    {0x600004E7, L"OPC server version 3.0.", L"OPC Server Version 3.0."},
    {0xA00004F8, L"Mapping to item is not supported for this property.", L"Diese Eigenschaft kann nicht auf ein Item abgebildet werden."},
    {0xE00003E8, L"Failed to initialize DCOM runtime library.", L"DCOM Laufzeitbibliothek konnte nicht initialisiert werden."},
    {0xE00003E9, L"Failed to create server browser object.", L"Das Server-Browser Objekt konnte nicht erzeugt werden."},
    {0xE00003EA, L"Failed to enumerate OPC servers.", L"Die OPC Server konnten nicht aufgelistet werden."},
    {0xE00003EB, L"Failed to get class details.", L"Die Klassendetails konnten nicht ermittelt werden."},
    {0xE00003EC, L"Failed to get the CLSID of the server.", L"Die CLSID des Servers konnte nicht ermittelt werden."},
    {0xE00003F2, L"Failed to advise IOPCShutdown interface.", L"Die IOPCShutdown Schnittstelle konnte nicht angemeldet werden."},
    {0xE00003F3, L"Failed to unadvise IOPCShutdown interface.", L"Die IOPCShutdown Schnittstelle konnte nicht abgemeldet werden."},
    {0xE00003F4, L"Failed to unadvise IOPCShutdown interface.", L"Die IOPCShutdown Schnittstelle konnte nicht abgemeldet werden."},
    {0xE00003F5, L"Out of memory.", L"Nicht genügend Speicher."},
    {0xE00003F6, L"Failed to create OPC Server object.", L"Das OPC Server Objekt konnte nicht erzeugt werden."},
    {0xE00003F7, L"No interface.", L"Keine Schnittstelle."},
    {0xE00003F8, L"Failed to set client name.", L"Der Client-Name konnte nicht gesetzt werden."},
    {0xE00003F9, L"Failed to set locale id.", L"Die Locale-ID konnte nicht gesetzt werden."},
    {0xE00003FA, L"Failed to retrieve locale id.", L"Die Locale-ID konnte nicht ermittelt werden."},
    {0xE00003FC, L"No reference to the parent object.", L"Das Objekt hat keine Referenz zum übergeordneten Objekt."},
    {0xE00003FD, L"Parent object not connected.", L"Das übergeordnete Objekt ist nicht verbunden."},
    {0xE00003FE, L"Error disconnecting object.", L"Fehler beim Trennen des Objekts."},
    {0xE00003FF, L"Invalid input parameter.", L"Ungültiges Input-Parameter."},
    {0xE0000400, L"Invalid output parameter.", L"Ungültiges Output-Parameter."},
    {0xE0000401, L"Failed to retrieve server's status.", L"Der Status des Servers konnte nicht ermittelt werden."},
    {0xE0000402, L"Cannot query namespace organization type.", L"Der Organisationstyp des Namensraums kann nicht abgefragt werden."},
    {0xE0000403, L"An unexpected error occured while browsing.", L"Beim Browsen ist ein unerwarteter Fehler aufgetreten."},
    {0xE0000404, L"Item properties are not supported.", L"Itemeigenschaften werden nicht unterstützt."},
    {0xE0000405, L"Faied to query available locale ids.", L"Die verfügbaren Locale-IDs konnten nicht abgefragt werden."},
    {0xE0000406, L"Server was not able to deliver error message.", L"Der Server konnte keine Fehlermeldung liefern."},
    {0xE0000407, L"Could not logon to the server.", L"Die Anmeldung am Server ist fehlgeschlagen."},
    {0xE0000408, L"Could not logoff from the server.", L"Die Abmeldung vom Server ist fehlgeschlagen."},
    {0xE0000409, L"Could not query for available security features.", L"Die verfügbaren Sicherheitsfunktionen konnten nicht abgefragt werden."},
    {0xE000040A, L"The called browse functionality is not supported by the OPC server.", L"Die aufgerufene Browse-Funktion wird vom OPC Server nicht unterstützt."},
    {0xE000044C, L"Failed to create event subscription.", L"Die Ereignis-Subskription konnte nicht erzeugt werden."},
    {0xE000044D, L"Failed to retrieve filter information.", L"Die Filterinformationen konnten nicht ermittelt werden."},
    {0xE000044E, L"Failed to set filter information.", L"Die Filterinformationen konnten nicht gesetzt werden."},
    {0xE000044F, L"Failed to retrieve returned attributes for subscription.", L"Die zurückgelieferten Attribute der Subskription konnten nicht ermittelt werden."},
    {0xE0000450, L"Failed to select returned attributes for subscription.", L"Die zurückgelieferten Attribute der Subskription konnten nicht ausgewählt werden."},
    {0xE0000451, L"Failed to retrieve subscription state.", L"Der Zustand der Subskription konnte nicht ermittelt werden."},
    {0xE0000452, L"Failed to set subscription state.", L"Der Zustand der Subskription konnte nicht gesetzt werden."},
    {0xE0000453, L"Failed to translate to item ids.", L"Die Übersetzung in Item-IDs ist fehlgeschlagen."},
    {0xE0000454, L"Failed to get condition state.", L"Der Zustand der Bedingung konnte nicht ermittelt werden."},
    {0xE0000455, L"Failed to create browser object.", L"Das Browser Objekt konnte nicht erzeugt werden."},
    {0xE0000456, L"Failed to refresh.", L"Die Aktualisierung ist fehlgeschlagen."},
    {0xE0000457, L"Failed to cancel refresh operation.", L"Die Aktualisierung konnte nicht abgebrochen werden."},
    {0xE0000458, L"Enabling/Disabling condition failed.", L"Das Aktivieren/Deaktivieren der Bedingung ist fehlgeschlagen."},
    {0xE0000459, L"Failed to remove the event subscription.", L"Die Ereignis-Subskription konnte nicht entfernt werden."},
    {0xE00004B0, L"Failed to advise IDataObject read connection.", L"Die IDataObject Verbindung zum Lesen konnte nicht angemeldet werden."},
    {0xE00004B1, L"Failed to advise IDataObject write connection.", L"Die IDataObject Verbindung zum Schreiben konnte nicht angemeldet werden."},
    {0xE00004B2, L"Failed to unadvise IDataObject connection.", L"Die IDataObject Verbindung konnte nicht abgemeldet werden."},
    {0xE00004B3, L"Failed to advise IOPCDataCallback connection.", L"Die IOPCDataCallback Verbindung konnte nicht angemeldet werden."},
    {0xE00004B4, L"Failed to unadvise IOPCDataCallback connection.", L"Die IOPCDataCallback Verbindung konnte nicht abgemeldet werden."},
    {0xE00004B5, L"Failed to remove group object.", L"Das Gruppenobjekt konnte nicht entfernt werden."},
    {0xE00004B6, L"Failed to create group object.", L"Das Gruppenobjekt konnte nicht erzeugt werden."},
    {0xE00004B7, L"Failed to get public group object by name.", L"Das öffentliche Gruppenobjekt konnte nicht über seinen Namen ermittelt werden."},
    {0xE00004B8, L"Bad group connection type.", L"Ungültiger Verbindungstyp der Gruppe."},
    {0xE00004B9, L"Cannot add items.", L"Items können nicht hinzugefügt werden."},
    {0xE00004BA, L"Items client handle cannot be set.", L"Das Client-Handle der Items kann nicht gesetzt werden."},
    {0xE00004BB, L"Cannot remove items.", L"Items können nicht entfernt werden."},
    {0xE00004BC, L"Cannot activate items.", L"Items können nicht aktiviert werden."},
    {0xE00004BD, L"Cannot deactivate items.", L"Items können nicht deaktiviert werden."},
    {0xE00004BE, L"Cannot create item enumerator object.", L"Das Item-Enumerator Objekt kann nicht erzeugt werden."},
    {0xE00004C5, L"Query for an obligatory OPC DA interface failed.", L"Die Abfrage einer obligatorischen OPC DA Schnittstelle ist fehlgeschlagen."},
    {0xE00004C6, L"Query for an obligatory OPC DA 2.0 interface failed.", L"Die Abfrage einer obligatorischen OPC DA 2.0 Schnittstelle ist fehlgeschlagen."},
    {0xE00004C7, L"Query for an obligatory OPC DA 1.0 interface failed.", L"Die Abfrage einer obligatorischen OPC DA 1.0 Schnittstelle ist fehlgeschlagen."},
    {0xE00004C8, L"Query for an optional OPC DA interface failed.", L"Die Abfrage einer optionalen OPC DA Schnittstelle ist fehlgeschlagen."},
    {0xE00004C9, L"Failed to retrieve group state.", L"Der Zustand der Gruppe konnte nicht ermittelt werden."},
    {0xE00004CA, L"Failed to set group state.", L"Der Zustand der Gruppe konnte nicht gesetzt werden."},
    {0xE00004CB, L"Query for an obligatory OPC DA 3.0 interface failed.", L"Die Abfrage einer obligatorischen OPC DA 3.0 Schnittstelle ist fehlgeschlagen."},
    {0xE00004CC, L"Failed to get group keep-alive time.", L"Die Keep-Alive Zeit der Gruppe konnte nicht ermittelt werden."},
    {0xE00004CD, L"Failed to set group keep-alive time.", L"Die Keep-Alive Zeit der Gruppe konnte nicht gesetzt werden."},
    {0xE00004CE, L"OPC server returned bad client handle.", L"Der OPC Server hat ein ungültiges Client-Handle geliefert."},
    {0xE00004CF, L"OPC server has wrong activation mode.", L"Der OPC Server hat einen falschen Aktivierungsmodus."},
    {0xE00004D1, L"Failed to retrieve public group state.", L"Der Zustand der öffentlichen Gruppe konnte nicht ermittelt werden."},
    {0xE00004D2, L"Failed to set public group state.", L"Der Zustand der öffentlichen Gruppe konnte nicht gesetzt werden."},
    {0xE00004D4, L"Failed to set group name.", L"Der Name der Gruppe konnte nicht gesetzt werden."},
    {0xE00004D5, L"Cannot move group to public.", L"Die Gruppe kann nicht öffentlich gemacht werden."},
    {0xE00004D8, L"Synchronous read of item(s) failed.", L"Das synchrone Lesen der Items ist fehlgeschlagen."},
    {0xE00004D9, L"Synchronous writing items failed.", L"Das synchrone Schreiben der Items ist fehlgeschlagen."},
    {0xE00004DA, L"No connection advised for asynchronous operations.", L"Für asynchrone Operationen ist keine Verbindung angemeldet."},
    {0xE00004DB, L"Asynchronous reading items failed.", L"Das asynchrone Lesen der Items ist fehlgeschlagen."},
    {0xE00004DD, L"Asynchronous writing items failed.", L"Das asynchrone Schreiben der Items ist fehlgeschlagen."},
    {0xE00004DE, L"Asynchronous refreshing items failed.", L"Das asynchrone Aktualisieren der Items ist fehlgeschlagen."},
    {0xE00004DF, L"Asynchronous operation could not be canceled.", L"Die asynchrone Operation konnte nicht abgebrochen werden."},
    {0xE00004E0, L"Error get item deadband.", L"Fehler beim Lesen des Item-Totbands."},
    {0xE00004E1, L"Error set item deadband.", L"Fehler beim Setzen des Item-Totbands."},
    {0xE00004E2, L"Error clear item deadband.", L"Fehler beim Löschen des Item-Totbands."},
    {0xE00004E3, L"Cannot set item(s) datatypes.", L"Die Datentypen der Items können nicht gesetzt werden."},
    {0xE00004E4, L"Item validation failed.", L"Itemvalidierung konnte nicht durchgeführt werden."},
    {0xE00004EB, L"Can't change namespace browse position.", L"Die Browse-Position im Namensraum kann nicht geändert werden."},
    {0xE00004EC, L"Can't browse OPC item identifiers.", L"Die OPC Item-Bezeichner können nicht gebrowst werden."},
    {0xE00004ED, L"Can't get fully qualified item name.", L"Der vollständige Itemname kann nicht ermittelt werden."},
    {0xE00004EE, L"Can't browse item's access path.", L"Der Zugriffspfad des Items kann nicht gebrowst werden."},
    {0xE00004EF, L"Failed to retrieve item's available properties.", L"Die verfügbaren Eigenschaften des Items konnten nicht ermittelt werden."},
    {0xE00004F0, L"Failed to retrieve property values.", L"Die Werte der Eigenschaften konnten nicht ermittelt werden."},
    {0xE00004F1, L"Failed to retrieve the property ids for item.", L"Die Eigenschafts-IDs des Items konnten nicht ermittelt werden."},
    {0xE00004F2, L"Server's configuration file could not be loaded.", L"Die Konfigurationsdatei des Servers konnte nicht geladen werden."},
    {0xE00004F3, L"Server's configuration file could not be saved.", L"Die Konfigurationsdatei des Servers konnte nicht gespeichert werden."},
    {0xE00004F4, L"Failed to read at least one item value.", L"Mindestens ein Itemwert konnte nicht gelesen werden."},
    {0xE00004F5, L"Failed to write at least one item value", L"Mindestens ein Itemwert konnte nicht geschrieben werden"},
    {0xE00004F6, L"Saving server's configuration file could not be completed.", L"Das Speichern der Konfigurationsdatei des Servers konnte nicht abgeschlossen werden."},
    {0xE00004F7, L"Failed to retrieve the path of the current configuration file.", L"Der Pfad der aktuellen Konfigurationsdatei konnte nicht ermittelt werden."},
    {0xE00004F9, L"Failed to get properties.", L"Die Eigenschaften konnten nicht ermittelt werden."},
    {0xE00004FA, L"Failed to browse.", L"Das Browsen ist fehlgeschlagen."},
    {0xE00004FB, L"Error in the OnReadComplete or OnDataChange callback.", L"Fehler im OnReadComplete oder OnDataChange Callback."},
    {0xE00004FC, L"Error in the OnWriteComplete callback.", L"Fehler im OnWriteComplete Callback."},
    {0xE00004FD, L"Error in the OnCancelComplete callback.", L"Fehler im OnCancelComplete Callback."},
};

}  // namespace

namespace kxclt {

// Copies kMessages into one map for each language and hands both over for registration.
// getToolkitMessage calls this ahead of its lookup, so no start-up step has to be remembered. When
// it returns normally, both languages are registered, even if another thread was doing the work: a
// second caller waits inside call_once until the first is through and can then look up its text at
// once.
void registerMessageTable() {
  // Static, so that the flag outlasts the call; a plain local one would be new each time and
  // register the texts again. Its constructor is constexpr, so the flag is ready before any code
  // runs and two first callers cannot race to set it up.
  static std::once_flag once;
  // If the lambda throws, for instance because memory runs out while the texts are copied,
  // call_once passes the exception to the caller and leaves the flag unset. The next call then
  // starts over with empty maps. The lambda needs no capture, because kMessages is at namespace
  // scope.
  std::call_once(once, [] {
    // Both maps are filled completely before either is registered. An exception during the copying
    // therefore leaves no language registered without the other, and the repeated attempt begins
    // from nothing.
    std::unordered_map<DWORD, std::wstring> english;
    std::unordered_map<DWORD, std::wstring> german;
    // The array's bound comes from its initialiser, so a new row is picked up here without a count
    // to adjust.
    for (const Message& message : kMessages) {
      // One operand has to be a std::wstring, as two wide literals cannot be joined with + at run
      // time. "Out of memory." has 14 characters and is stored with 16. emplace keeps the first
      // entry for a key, so a second row with the same code would be dropped without notice, in
      // both languages alike.
      english.emplace(message.code, std::wstring(message.english) + L"\r\n");
      // Uses the same key as the English entry, so the language passed to the lookup alone decides
      // which text is found. The umlauts in these literals depend on the compiler reading the
      // source in the encoding it was saved in; after a change of encoding they would come out as
      // other characters.
      german.emplace(message.code, std::wstring(message.german) + L"\r\n");
    }
    // The null module matches the null that getToolkitMessage gives FormatMessageW; the two have
    // to stay the same for the lookup to find these texts. The language id works out as
    // sublanguage 1 shifted left by 10 plus primary language 9, which is 1033. The map is given
    // away by the move and must not be read afterwards.
    kxwin::registerMessageTable(nullptr, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), std::move(english));
    // Here the id is 1 shifted left by 10 plus 7, which is 1031. This is the last step inside
    // call_once, so the flag counts as done only after the German texts are handed over too.
    kxwin::registerMessageTable(nullptr, MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), std::move(german));
  });
}

}  // namespace kxclt
