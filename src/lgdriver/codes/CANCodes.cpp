/*
 * Maps the device's 16-bit result codes to its message texts, with one table per device
 * generation. Each generation's rows are a constexpr array that the single CANCodes instance
 * copies into a vector of entries the first time getInstance runs. Every lookup scans the vector
 * for the generation asked for and falls back to kUnknownCodeText for a code that isn't listed.
 * The text_of methods return a std::string_view, and the getDescription methods copy that view
 * into a std::string. Callers must pick the table of the generation that produced the code,
 * because one code can carry different texts in the two generations.
 */
#include "lgdriver/codes/CANCodes.h"

#include <algorithm>
#include <cstddef>

namespace lg::detail {
namespace {

// A plain aggregate, so that both tables can be constant arrays built at compile time.
struct Row {
    // The raw result code as the device reports it, for example 0x9000 for a command that
    // finished.
    std::uint16_t code;
    // Points at a string literal, so a Row owns no memory and the arrays need no construction at
    // run time.
    const char* message;
};

// The texts are the device's own wording, typos and uneven capitals included. Hosts may compare
// them byte for byte, so none is corrected. Several codes of one table share a text, and a code
// can mean something else in the other generation.

// First device generation.
constexpr Row kFirstGenerationRows[] = {
    {0x0000, "CAN no esta seteado"},
    {0x0001, "Tamaño mensaje excede tamaño maximo largo mensaje"},
    {0x0002, "NO se obtuvo respuesta"},
    {0x0003, "Longitud de mensaje recivido mayor a la esperada"},
    {0x0004, "Formato respuesta LG invalida"},
    {0x0005, "No se recibio el ACK del LG"},
    {0x9000, "Comando finalizado exitosamente"},
    {0x9001, "Comando no reconocido"},
    {0x9002, "Comando no habilitado"},
    {0x9003, "Personalización requerida"},
    {0x9004, "Inicialización requerida"},
    {0x9005, "Parámetro Incorrecto"},
    {0x9006, "LG Bloqueado"},
    {0x9301, "No se encuentra una tarjeta en el rango del DaverAdozizez"},
    {0x9302, "La tarjeta es distinta"},
    {0x9303, "Saldo insuficiente"},
    {0x9304, "Hardware no responde"},
    {0x9305, "Tarjeta inválida (no ZKR)"},
    {0x9306, "Código de Tarjeta inválido (CardCode)"},
    {0x9307, "Tarjeta vencida"},
    {0x9308, "Tarjeta bloqueada"},
    {0x9309, "Tarjeta dañada"},
    {0x930A, "Existen más de una tarjeta en el rango del DaverAdozizez"},
    {0x930B, "Tarjeta recargable automática"},
    {0x930C, "Monto no permitido"},
    {0x930D, "La estructura de la tarjeta cambió"},
    {0x930E, "Tarjeta no Compatible (Mifare)"},
    {0x930F, "Error de Autencacion"},
    {0x9310, "Error de Lectura"},
    {0x9311, "Tarjeta no corresponde con la consultada"},
    {0x9312, "Tarjeta en Lista Negra"},
    {0x9313, "Error de Escritura"},
    {0x9314, "Anulación no Permitida"},
    {0x9315, "Excede valor a cargar"},
    {0x9316, "Saldo insuficiente en el LG"},
    {0x9317, "Error de micropago"},
    {0x9FF0, "Slot de SmartCard incorrecto"},
    {0x9FF1, "Timeout en la recepción de la SmartCard"},
    {0x9FF2, "APDU invalido"},
    {0x9FF3, "Largo invalido"},
    {0x9FF4, "Status Byte invalido"},
    {0x9FF5, "Procedure Byte invalido"},
    {0x9FF6, "Timeout en la recepción del ATR en el PowerUp"},
    {0x9FF7, "ATR invalido"},
    {0x9FF8, "SmartCard no energizada"},
    {0x9FF9, "Protocolo no soportado"},
    {0xF000, "El LGID enviado es incorrecto"},
    {0xF001, "El largo del Bloque es incorrecto"},
    {0xF002, "La cantidad de Bloques recibidos es menor a la esperada"},
    {0xF003, "La cantidad de Bloques recibidos es mayor a la esperada"},
    {0xF004, "El ID de la Tabla es incorrecto"},
    {0xF005, "La Versión de la Tabla es incorrecta"},
    {0xF006, "El CRC de la Tabla es incorrecto"},
    {0xF007, "El CRC del Firmware es incorrecto"},
    {0xF008, "La Tabla no posee registros completos"},
    {0xF009, "No existe un Header asociado al Bloque"},
    {0xF00A, "No existe la Tabla de Parámetros"},
    {0xF00B, "El POSID enviado es incorrecto"},
    {0xF00C, "Apertura de Turno ya efectuada"},
    {0xF00D, "Aplicación de Créditos Requerida (saldo insuficiente de créditos)"},
    {0xF00E, "Secuencia de Créditos incorrecta"},
    {0xF00F, "Apertura de Turno no efectuada"},
    {0xF010, "Descarga de TX no activada"},
    {0xF011, "Descarga de TX pendiente"},
    {0xF012, "Secuencia de Descarga de TX incorrecta"},
    {0xF013, "Lista Negra desactualizada"},
    {0xF014, "El Modulo SAM esta ausente o es incorrecto"},
    {0xF015, "Limite de TX alcanzado, cierre turno y descarge TX"},
    {0xF016, "No existe la Lista Negra"},
    {0xF017, "Aplicación de Créditos no permitida (saldo suficiente de créditos)"},
    {0xF018, "La Tabla posee valores incorrectos"},
    {0xFD01, "Error Genérico"},
    {0xFD02, "Tamaño demasiado largo"},
    {0xFD03, "Fuera de Rango"},
    {0xFD04, "FAT Llena"},
    {0xFD05, "Tabla inexistente"},
    {0xFD06, "Error de Escritura"},
    {0xFD10, "No existe espacio en la Tabla de Transacciones"},
    {0xFD11, "Error al obtener datos de la Tabla"},
    {0xFE01, "No existen Módulos SAM"},
    {0xFE02, "Módulo Mifare no inicializado"},
    {0xFE04, "Modulo Flash no incorrecta"},
    {0xFE08, "FAT Incorrecta"},
    {0xFE10, "Sistema de Archivos incorrecto"},
    {0xFE20, "Número de Serie incorrecto"},
    {0xFE40, "Módulo de Reloj incorrecto"},
    {0xFE80, "Módulo EEPROM incorrecto"},
};

// Second device generation (the S2 commands).
constexpr Row kSecondGenerationRows[] = {
    {0x0000, "CAN no esta seteado"},
    {0x0001, "Tamaño mensaje excede tamaño maximo largo mensaje"},
    {0x0002, "NO se obtuvo respuesta"},
    {0x0003, "Respuesta del LG es menor a la minima longitud de un mensaje"},
    {0x0004, "Formato respuesta LG invalida"},
    {0x0005, "No se recibio el ACK del LG"},
    {0x9000, "Comando finalizado exitosamente"},
    {0x9001, "Comando no reconocido"},
    {0x9002, "Comando no habilitado"},
    {0x9003, "Identificacion requerida"},
    {0x9004, "Inicialización requerida"},
    {0x9005, "Parámetro Incorrecto"},
    {0x9006, "WK Bloqueado"},
    {0x9007, "Verificacion fallida"},
    {0x9008, "LG Bloqueado"},
    {0x9009, "LG Actualizando Firmware"},
    {0x900A, "Actualizacion requerida"},
    {0x900B, "Apertura de Turno requerida"},
    {0x900C, "Cierre de Turno requerido"},
    {0x900D, "Apertura de Turno ya efectuada"},
    {0x900E, "Limite de Horas sin Inicializar"},
    {0x900F, "Limite de Turnos sin Inicializar"},
    {0x9010, "Limite de Recarga por Turno"},
    {0x9011, "PIN Requerido"},
    {0x9300, "Hardware no responde"},
    {0x9301, "No hay tarjeta presente"},
    {0x9302, "Modelo de Tarjeta no soportado"},
    {0x9303, "Tarjeta no compatible KEPO"},
    {0x9304, "Tarjeta no corresponde con la seleccionada"},
    {0x9305, "Error de Autencacion"},
    {0x9306, "Error de Lectura"},
    {0x9307, "Error de Escritura"},
    {0x9308, "Error de Validacion QVD"},
    {0x9309, "Error de Validacion Card Info"},
    {0x930A, "Tarjeta Bloqueada"},
    {0x930B, "Tarjeta Suspendida"},
    {0x930C, "Tarjeta Vencida"},
    {0x930D, "Error de Validacion Purse/PurseExt"},
    {0x930E, "Error de Validacion History"},
    {0x930F, "Error de Validacion Transit"},
    {0x9310, "Error de Validacion Generico"},
    {0x9311, "Emisor Inexistente"},
    {0x9312, "Error de Validacion Aplicación"},
    {0x9313, "Tarjeta Activada"},
    {0x9314, "Existe más de una Tarjeta"},
    {0x9315, "Límite de Aplicaciones Alcanzado"},
    {0x9317, "Error de micropago"},
    {0x9319, "Límite de compras mensual alcanzadas"},
    {0x9FF0, "Slot de SmartCard incorrecto"},
    {0x9FF1, "Timeout en la recepción de la SmartCard"},
    {0x9FF2, "APDU invalido"},
    {0x9FF3, "Largo invalido"},
    {0x9FF4, "Status Byte invalido"},
    {0x9FF5, "Procedure Byte invalido"},
    {0x9FF6, "Timeout en la recepción del ATR en el PowerUp"},
    {0x9FF7, "ATR invalido"},
    {0x9FF8, "SmartCard no energizada"},
    {0x9FF9, "Protocolo no soportado"},
    {0xF000, "El LGID enviado es incorrecto"},
    {0xF001, "El POSID enviado es incorrecto"},
    {0xF002, "Los Identificadores enviados por el SW son incorrecto"},
    {0xF003, "Se requiere actualizar tablas"},
    {0xF004, "El largo del Bloque es incorrecto"},
    {0xF005, "El Bloque de la Tabla es incorrecto"},
    {0xF006, "La Secuencia enviada es incorrecta"},
    {0xF007, "El CRC de la Tabla es incorrecto"},
    {0xF008, "El CRC de la Tabla es incorrecto"},
    {0xF009, "La Version/CRC es incorrecta"},
    {0xF00A, "Solicitud de Créditos requerida"},
    {0xF00B, "El Emisor enviado es incorrecto"},
    {0xF00C, "El importe de la operación no esta permitido"},
    {0xF00D, "El Emisor de la Tarjeta es incorrecto"},
    {0xF00E, "Saldo insuficiente para el Emisor de la Tarjeta"},
    {0xF00F, "El importe de la operación excede el máximo permitido"},
    {0xF010, "Límite de TX alcanzado, cierre turno y descarge TX"},
    {0xF011, "Límite de Lotes alcanzado, descarge Lotes al TPX"},
    {0xF012, "El Lote enviado es incorrecto"},
    {0xF013, "Anulación no permitida"},
    {0xF014, "Recarga no permitida"},
    {0xFD00, "N/A"},
    {0xFD01, "Error Genérico"},
    {0xFD02, "Tamaño demasiado largo"},
    {0xFD03, "Fuera de Rango"},
    {0xFD04, "FAT Llena"},
    {0xFD05, "Tabla inexistente"},
    {0xFD06, "Error de Escritura"},
    {0xFD10, "No existe espacio en la Tabla de Transacciones"},
    {0xFD11, "Error al obtener datos de la Tabla"},
    {0xFE00, "N/A"},
    {0xFE01, "Modulo SAM no inicializado"},
    {0xFE02, "RC531 no inicializado"},
    {0xFE04, "Flash incorrecta"},
    {0xFE08, "FAT Incorrecta"},
    {0xFE10, "FS incorrecto"},
    {0xFE20, "Serial Number incorrecto"},
    {0xFE40, "RTC incorrecto"},
    {0xFE80, "EEPROM incorrecta"},
};

// N is taken from the array's type, so adding or removing a row needs no count to be changed
// anywhere.
template <std::size_t N>
std::vector<CANCodes::Entry> make_table(const Row (&rows)[N]) {
    std::vector<CANCodes::Entry> table;
    // Reserving N entries up front means the loop below never reallocates while it fills the
    // vector.
    table.reserve(N);
    // Rows are copied in source order, and find_text keeps that order: if a code were ever listed
    // twice, the earlier row would be the one returned.
    for (const Row& row : rows) table.push_back({row.code, row.message});
    return table;
}

// A linear scan: under a hundred entries, looked up once per report.
std::string_view find_text(const std::vector<CANCodes::Entry>& table, std::uint16_t code) {
    // Compares codes only. The same text under several codes (for example 0xF007 and 0xF008 in the
    // second table) causes no conflict.
    const auto it = std::find_if(table.begin(), table.end(),
                                 [code](const CANCodes::Entry& e) { return e.code == code; });
    // A code missing from the chosen table gets kUnknownCodeText rather than an empty view. For
    // example, 0x9316 is in the first-generation table, but in the second it falls back to this
    // text.
    return it == table.end() ? kUnknownCodeText : std::string_view(it->message);
}

}  // namespace
}  // namespace lg::detail

// Builds both vectors, first and second generation, from their arrays when the single instance is
// made; neither is changed after that by the methods shown.
CANCodes::CANCodes()
    : codesCAR(lg::detail::make_table(lg::detail::kFirstGenerationRows)),
      codesCAR_S2(lg::detail::make_table(lg::detail::kSecondGenerationRows)) {}

// Nothing to release by hand: the vectors free their own storage.
CANCodes::~CANCodes() = default;

// Every caller shares this one object, so both tables are built at most once per process.
CANCodes& CANCodes::getInstance() {
    // A function-local static: C++ guarantees one construction even under concurrent first
    // calls, and a construction that throws (out of memory) is retried by the next call.
    static CANCodes instance;
    // Returned by reference; callers must not copy it, and they don't need to.
    return instance;
}

// Searches the first-generation table only. For example, 0x9006 gives "LG Bloqueado" here.
std::string CANCodes::getDescription(std::uint16_t code) const {
    // Copies the view into a std::string the caller owns. This costs one allocation, which text_of
    // avoids.
    return std::string(text_of(code));
}

// Searches the second-generation table only. For example, 0x9006 gives "WK Bloqueado" here, which
// differs from the first generation's text for the same code.
std::string CANCodes::getDescription_S2(std::uint16_t code) const {
    // Copies the view, whether it is the table's text or the unknown-code text.
    return std::string(text_of_s2(code));
}

// The same search as getDescription, without making a string; suited to callers that only compare
// or print the text.
std::string_view CANCodes::text_of(std::uint16_t code) const {
    // Looks only in codesCAR, the first-generation vector.
    return lg::detail::find_text(codesCAR, code);
}

// The second-generation counterpart of text_of. It returns the unknown-code text for codes that
// only the first generation lists.
std::string_view CANCodes::text_of_s2(std::uint16_t code) const {
    // Looks only in codesCAR_S2, so a first-generation code passed here may get a different text
    // or none.
    return lg::detail::find_text(codesCAR_S2, code);
}
