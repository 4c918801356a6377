// SPDX-License-Identifier: MIT
// Small texts in every code page the detection tests judge: Russian prose,
// capitals, a box-drawn table, a table of abbreviations, Ukrainian and a log
// line in ASCII, written here in UTF-8 and put into each code page by the C
// library's converter, as a user's own tools would; KOI8-R also by this
// project's table, as a converted file is.
#pragma once

#include <iconv.h>

#include <string>

#include "kernels/cp866_to_koi8r_table.hpp"

namespace text_fixtures {

inline const std::string prose =
    "Старые архивы хранят письма, отчёты и заметки, написанные много лет назад.\n"
    "Каждый файл нужно перевести в новую кодировку, не потеряв ни одной буквы:\n"
    "длина данных не меняется, а любую строку можно вернуть обратно.\n"
    "Почтовые ящики, журналы и тексты из сети собирались годами, и теперь\n"
    "в одном каталоге лежат файлы, записанные на разных машинах.\n";

inline const std::string more_prose =
    "Программа читает стандартный ввод или файлы, названные в командной строке,\n"
    "и пишет результат на стандартный вывод; с ключом она заменяет каждый файл\n"
    "его переводом, сохраняя права доступа, владельца и группу.\n";

inline const std::string capitals =
    "ВНИМАНИЕ! ПЕРЕД НАЧАЛОМ РАБОТЫ СОХРАНИТЕ ВСЕ ФАЙЛЫ.\n"
    "СПИСОК ИЗМЕНЕНИЙ СМОТРИТЕ В ПРИЛОЖЕНИИ К ДОКУМЕНТУ.\n";

inline const std::string box_table =
    "╔══════════════╦════════════╗\n"
    "║ Имя файла    ║ Размер     ║\n"
    "╟──────────────╫────────────╢\n"
    "║ отчёт        ║ 1024       ║\n"
    "║ письмо       ║ 512        ║\n"
    "╚══════════════╩════════════╝\n";

// A table in capitals, as DOS help files held them: its one- and two-letter
// abbreviations are letter pairs that Russian words hardly have, and one of
// its stretches of 128 bytes reads a little better as KOI8-R than as CP866.
inline const std::string units_in_capitals =
    "ПРИСТАВКИ К ЕДИНИЦАМ ИЗМЕРЕНИЯ\n"
    "К     КИЛО     10^3\n"
    "М     МЕГА     10^6\n"
    "Г     ГИГА     10^9\n"
    "Т     ТЕРА     10^12\n"
    "П     ПЕТА     10^15\n"
    "Э     ЭКСА     10^18\n"
    "З     ЗЕТТА    10^21\n"
    "И     ИОТТА    10^24\n";

// Lines of a log in ASCII alone.
inline const std::string ascii_log_line =
    "12:00:01 copied ARCHIVE-1 to the new machine, no byte lost\n";

inline const std::string ukrainian =
    "Їжак їсть яблука, а Євген читає книжку про давні часи.\n"
    "Усі файли з архіву треба перевести, не загубивши жодної літери.\n";

// Ukrainian and Belarusian with the letters of their own: і, ї, є, ґ; ў.
inline const std::string ukrainian_with_i =
    "Усі файли з архіву треба перевести, не загубивши жодної літери.\n"
    "Він відкрив ґанок, і в кімнаті стало світліше; її книжки лежали на столі.\n";
inline const std::string belarusian =
    "Усе файлы з архіва трэба перакласці, не згубіўшы ніводнай літары.\n"
    "Ён узяў кнігу і пайшоў у бібліятэку, дзе чыталі ўсе студэнты.\n";

// Capitals with Ё, which MacCyrillic has where CP866 has its small р.
inline const std::string capitals_with_yo =
    "СВОЁ СЧАСТЬЕ ОН КОВАЛ ИЗ МАТЕРИАЛА ЗАКАЗЧИКА.\n"
    "ВСЁ ПРОШЛО, КАК ОНА ЕГО ПРОСИЛА, И ЕЁ ОТЧЁТ ПРИНЯЛИ.\n";

inline const std::string latin1_text =
    "Die Größe der Übungsbücher für Schüler ändert sich nicht.\n"
    "Le café de la gare était fermé; naïve, elle a attendu là-bas.\n"
    "Über die Brücke gehen Mädchen und Jungen zur Schule.\n";

// `text`, UTF-8, in `code_page` as the C library's converter writes it,
// every letter as it is: empty where the code page lacks one.
inline std::string as_written_in(std::string from, const char* code_page) {
    iconv_t converter = iconv_open(code_page, "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
        return {};
    }
    std::string out(from.size() * 4, '\0');
    char* in_ptr = from.data();
    char* out_ptr = out.data();
    std::size_t in_left = from.size();
    std::size_t out_left = out.size();
    const std::size_t result = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(converter);
    if (result == static_cast<std::size_t>(-1)) {
        return {};
    }
    out.resize(out.size() - out_left);
    return out;
}

// `text`, UTF-8, in `code_page` as the C library's converter writes it,
// with what the code page lacks (the Ukrainian і) as a DOS typist wrote it.
inline std::string in_code_page(const std::string& text, const char* code_page) {
    std::string from;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // і and І, which CP866 has not, as the Latin letters.
        if (text.compare(i, 2, "\xD1\x96") == 0 || text.compare(i, 2, "\xD0\x86") == 0) {
            from += text[i + 1] == '\x96' ? 'i' : 'I';
            ++i;
        } else {
            from += text[i];
        }
    }
    return as_written_in(from, code_page);
}

inline std::string cp866(const std::string& text) {
    return in_code_page(text, "CP866");
}

// KOI8-R as this project's table makes it from CP866, by position.
inline std::string koi8r_by_position(const std::string& text) {
    std::string out = cp866(text);
    for (char& c : out) {
        c = static_cast<char>(translate_byte(static_cast<std::uint8_t>(c)));
    }
    return out;
}

// KOI8-R as the C library's converter writes it, by glyph.
inline std::string koi8r_by_glyph(const std::string& text) {
    return in_code_page(text, "KOI8-R");
}

}  // namespace text_fixtures
