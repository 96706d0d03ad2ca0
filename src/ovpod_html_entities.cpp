// HTML named character references: a name pool and a table sorted by
// name (bytewise) for binary search. Made by scripts/gen-html-entities.py;
// change the names there and write this file again.
#include "ovpod_html_entities.h"

#include <cstring>

namespace {

// Every name, one after another without separators.
constexpr char kPool[] =
    "AEligAMPAacuteAbreveAcircAgraveAlphaAmacrAogonAringAtildeAumlBetaCOPYCacuteCcaronCcedil"
    "CcircCdotChiCloseCurlyDoubleQuoteCloseCurlyQuoteDaggerDcaronDeltaDstrokENGETHEacuteEcaron"
    "EcircEdotEgraveEmacrEogonEpsilonEtaEumlGTGammaGbreveGcedilGcircGdotHatHcircHstrokIJlig"
    "IacuteIcircIdotIgraveImacrIogonIotaItildeIumlJcircKappaKcedilLTLacuteLambdaLcaronLcedil"
    "LmidotLstrokMuNacuteNcaronNcedilNewLineNonBreakingSpaceNtildeNuOEligOacuteOcircOdblacOgrave"
    "OmacrOmegaOmicronOpenCurlyDoubleQuoteOpenCurlyQuoteOslashOtildeOumlPhiPiPrimePsiQUOTREG"
    "RacuteRcaronRcedilRhoSacuteScaronScedilScircSigmaTHORNTRADETabTauTcaronTcedilThetaTstrok"
    "UacuteUbreveUcircUdblacUgraveUmacrUogonUpsilonUringUtildeUumlVerbarVertVerticalLineWcircXi"
    "YacuteYcircYumlZacuteZcaronZdotZeroWidthSpaceZetaaacuteabreveacircacuteaeligagravealefsym"
    "alphaamacrampandangangstaogonaposaringastasympatildeaumlbdquobetabigstarbrvbarbsolbull"
    "bulletcacutecapccaronccedilccirccdotcedilcentcenterdotcheckcheckmarkchicircclubscoloncomma"
    "commatcongcopycopysrcrarrcrosscupcurrendArrdaggerdarrdashdcaronddaggerdegdeltadiamsdiv"
    "dividedollardstrokeacuteecaronecircedotegraveemacremptyemspemsp13emsp14engenspeogonepsilon"
    "equalsequivetaetheumleuroexclexistfnofforallfrac12frac13frac14frac15frac16frac18frac23"
    "frac25frac34frac35frac38frac45frac56frac58frac78fraslgammagbrevegcircgdotgegravegthArr"
    "hairsphalfharrhcircheartshelliphorbarhstrokhypheniacuteicirciexcligraveijligimacrimageimath"
    "infininodotintiogoniotaiquestisinitildeiumljcirckappakcedilkgreenlArrlacutelambdalanglaquo"
    "larrlbracelbracklcaronlcedillceillcubldquoldquorlelfloorlmidotlowastlowbarlozlparlrmlsaquo"
    "lsqblsquolsquorlstrokltmacrmdashmicromiddotminusmldrmunablanacutenaposnbspncaronncedilndash"
    "neninldrnotnotinnsubntildenunumnumeronumspoacuteocircodblacoeligograveolineomacromega"
    "omicronoplusorordfordmoslashotildeotimesoumlparapartpercntperiodpermilperpphipipivplus"
    "plusmnpoundprimeprodproppsipuncspquestquotrArrracuteradicrangraquorarrrbracerbrackrcaron"
    "rcedilrceilrcubrdquordquorrealregrfloorrhorlmrparrsaquorsqbrsquorsquorsacutesbquoscaron"
    "scedilscircsdotsectsemishysigmasigmafsimsolspadesstarstarfsubsubesumsupsup1sup2sup3supe"
    "szligtautcarontcedilthere4thetathetasymthinspthorntildetimestradetstrokuArruacuteuarrubreve"
    "ucircudblacugraveumacrumluogonupsihupsilonuringutildeuumlverbarvertwcircweierpxiyacuteycirc"
    "yenyumlzacutezcaronzdotzetazwjzwnj";

// One name and the single character it stands for. The name is a slice of kPool without a
// terminator, so it must be read with len and never as a C string: entry 0 is offset 0, length 5,
// which gives "AElig", and the byte after it already belongs to "AMP". The fields take 2 + 1 + 1 +
// 2 bytes, an order that leaves no padding between them on the usual platforms.
struct entity {
    // Each name starts where the one before it ends: 0 + 5 = 5 for "AMP", then 5 + 3 = 8 for
    // "Aacute". A name put into the middle of the pool therefore shifts the offset of every entry
    // after it. The last one is 2325, so 16 bits are needed and enough.
    uint16_t off; // first byte of the name in kPool
    // From 2 for "GT" up to 21 for "CloseCurlyDoubleQuote". A length above 255 would not compile,
    // since braces refuse a constant that does not fit the field.
    uint8_t len;
    // Belongs to the name and not to the character: "middot" and "centerdot" both give U+00B7, but
    // only "middot" has the flag. In the same way "frac12" has it and "half" does not, though both
    // give U+00BD. The lookup finds an entry whatever the flag says; it only passes it on.
    uint8_t legacy; // also taken without ';'
    // One code point of at most U+FFFF. A reference that expands to two characters, or to one
    // beyond that range, cannot be stored without widening this field and changing what the lookup
    // returns.
    uint16_t cp;
};

// Names are case-sensitive, and case can change the meaning: "Dagger" is U+2021 while "dagger" is
// U+2020, and "Prime" is U+2033 while "prime" is U+2032. Where a spelling in capitals is also
// accepted, as with "AMP" and "amp", it has an entry of its own. Several names may share a
// character, such as "bull" and "bullet" for U+2022, so the table does not give a unique name for
// a code point.
constexpr entity kEntities[] = {
    {0, 5, 1, 0x00C6},    {5, 3, 1, 0x0026},    {8, 6, 1, 0x00C1},    {14, 6, 0, 0x0102},
    {20, 5, 1, 0x00C2},   {25, 6, 1, 0x00C0},   {31, 5, 0, 0x0391},   {36, 5, 0, 0x0100},
    {41, 5, 0, 0x0104},   {46, 5, 1, 0x00C5},   {51, 6, 1, 0x00C3},   {57, 4, 1, 0x00C4},
    {61, 4, 0, 0x0392},   {65, 4, 1, 0x00A9},   {69, 6, 0, 0x0106},   {75, 6, 0, 0x010C},
    {81, 6, 1, 0x00C7},   {87, 5, 0, 0x0108},   {92, 4, 0, 0x010A},   {96, 3, 0, 0x03A7},
    {99, 21, 0, 0x201D},  {120, 15, 0, 0x2019}, {135, 6, 0, 0x2021},  {141, 6, 0, 0x010E},
    {147, 5, 0, 0x0394},  {152, 6, 0, 0x0110},  {158, 3, 0, 0x014A},  {161, 3, 1, 0x00D0},
    {164, 6, 1, 0x00C9},  {170, 6, 0, 0x011A},  {176, 5, 1, 0x00CA},  {181, 4, 0, 0x0116},
    {185, 6, 1, 0x00C8},  {191, 5, 0, 0x0112},  {196, 5, 0, 0x0118},  {201, 7, 0, 0x0395},
    {208, 3, 0, 0x0397},  {211, 4, 1, 0x00CB},  {215, 2, 1, 0x003E},  {217, 5, 0, 0x0393},
    {222, 6, 0, 0x011E},  {228, 6, 0, 0x0122},  {234, 5, 0, 0x011C},  {239, 4, 0, 0x0120},
    {243, 3, 0, 0x005E},  {246, 5, 0, 0x0124},  {251, 6, 0, 0x0126},  {257, 5, 0, 0x0132},
    {262, 6, 1, 0x00CD},  {268, 5, 1, 0x00CE},  {273, 4, 0, 0x0130},  {277, 6, 1, 0x00CC},
    {283, 5, 0, 0x012A},  {288, 5, 0, 0x012E},  {293, 4, 0, 0x0399},  {297, 6, 0, 0x0128},
    {303, 4, 1, 0x00CF},  {307, 5, 0, 0x0134},  {312, 5, 0, 0x039A},  {317, 6, 0, 0x0136},
    {323, 2, 1, 0x003C},  {325, 6, 0, 0x0139},  {331, 6, 0, 0x039B},  {337, 6, 0, 0x013D},
    {343, 6, 0, 0x013B},  {349, 6, 0, 0x013F},  {355, 6, 0, 0x0141},  {361, 2, 0, 0x039C},
    {363, 6, 0, 0x0143},  {369, 6, 0, 0x0147},  {375, 6, 0, 0x0145},  {381, 7, 0, 0x000A},
    {388, 16, 0, 0x00A0}, {404, 6, 1, 0x00D1},  {410, 2, 0, 0x039D},  {412, 5, 0, 0x0152},
    {417, 6, 1, 0x00D3},  {423, 5, 1, 0x00D4},  {428, 6, 0, 0x0150},  {434, 6, 1, 0x00D2},
    {440, 5, 0, 0x014C},  {445, 5, 0, 0x03A9},  {450, 7, 0, 0x039F},  {457, 20, 0, 0x201C},
    {477, 14, 0, 0x2018}, {491, 6, 1, 0x00D8},  {497, 6, 1, 0x00D5},  {503, 4, 1, 0x00D6},
    {507, 3, 0, 0x03A6},  {510, 2, 0, 0x03A0},  {512, 5, 0, 0x2033},  {517, 3, 0, 0x03A8},
    {520, 4, 1, 0x0022},  {524, 3, 1, 0x00AE},  {527, 6, 0, 0x0154},  {533, 6, 0, 0x0158},
    {539, 6, 0, 0x0156},  {545, 3, 0, 0x03A1},  {548, 6, 0, 0x015A},  {554, 6, 0, 0x0160},
    {560, 6, 0, 0x015E},  {566, 5, 0, 0x015C},  {571, 5, 0, 0x03A3},  {576, 5, 1, 0x00DE},
    {581, 5, 0, 0x2122},  {586, 3, 0, 0x0009},  {589, 3, 0, 0x03A4},  {592, 6, 0, 0x0164},
    {598, 6, 0, 0x0162},  {604, 5, 0, 0x0398},  {609, 6, 0, 0x0166},  {615, 6, 1, 0x00DA},
    {621, 6, 0, 0x016C},  {627, 5, 1, 0x00DB},  {632, 6, 0, 0x0170},  {638, 6, 1, 0x00D9},
    {644, 5, 0, 0x016A},  {649, 5, 0, 0x0172},  {654, 7, 0, 0x03A5},  {661, 5, 0, 0x016E},
    {666, 6, 0, 0x0168},  {672, 4, 1, 0x00DC},  {676, 6, 0, 0x2016},  {682, 4, 0, 0x2016},
    {686, 12, 0, 0x007C}, {698, 5, 0, 0x0174},  {703, 2, 0, 0x039E},  {705, 6, 1, 0x00DD},
    {711, 5, 0, 0x0176},  {716, 4, 0, 0x0178},  {720, 6, 0, 0x0179},  {726, 6, 0, 0x017D},
    {732, 4, 0, 0x017B},  {736, 14, 0, 0x200B}, {750, 4, 0, 0x0396},  {754, 6, 1, 0x00E1},
    {760, 6, 0, 0x0103},  {766, 5, 1, 0x00E2},  {771, 5, 1, 0x00B4},  {776, 5, 1, 0x00E6},
    {781, 6, 1, 0x00E0},  {787, 7, 0, 0x2135},  {794, 5, 0, 0x03B1},  {799, 5, 0, 0x0101},
    {804, 3, 1, 0x0026},  {807, 3, 0, 0x2227},  {810, 3, 0, 0x2220},  {813, 5, 0, 0x00C5},
    {818, 5, 0, 0x0105},  {823, 4, 0, 0x0027},  {827, 5, 1, 0x00E5},  {832, 3, 0, 0x002A},
    {835, 5, 0, 0x2248},  {840, 6, 1, 0x00E3},  {846, 4, 1, 0x00E4},  {850, 5, 0, 0x201E},
    {855, 4, 0, 0x03B2},  {859, 7, 0, 0x2605},  {866, 6, 1, 0x00A6},  {872, 4, 0, 0x005C},
    {876, 4, 0, 0x2022},  {880, 6, 0, 0x2022},  {886, 6, 0, 0x0107},  {892, 3, 0, 0x2229},
    {895, 6, 0, 0x010D},  {901, 6, 1, 0x00E7},  {907, 5, 0, 0x0109},  {912, 4, 0, 0x010B},
    {916, 5, 1, 0x00B8},  {921, 4, 1, 0x00A2},  {925, 9, 0, 0x00B7},  {934, 5, 0, 0x2713},
    {939, 9, 0, 0x2713},  {948, 3, 0, 0x03C7},  {951, 4, 0, 0x02C6},  {955, 5, 0, 0x2663},
    {960, 5, 0, 0x003A},  {965, 5, 0, 0x002C},  {970, 6, 0, 0x0040},  {976, 4, 0, 0x2245},
    {980, 4, 1, 0x00A9},  {984, 6, 0, 0x2117},  {990, 5, 0, 0x21B5},  {995, 5, 0, 0x2717},
    {1000, 3, 0, 0x222A}, {1003, 6, 1, 0x00A4}, {1009, 4, 0, 0x21D3}, {1013, 6, 0, 0x2020},
    {1019, 4, 0, 0x2193}, {1023, 4, 0, 0x2010}, {1027, 6, 0, 0x010F}, {1033, 7, 0, 0x2021},
    {1040, 3, 1, 0x00B0}, {1043, 5, 0, 0x03B4}, {1048, 5, 0, 0x2666}, {1053, 3, 0, 0x00F7},
    {1056, 6, 1, 0x00F7}, {1062, 6, 0, 0x0024}, {1068, 6, 0, 0x0111}, {1074, 6, 1, 0x00E9},
    {1080, 6, 0, 0x011B}, {1086, 5, 1, 0x00EA}, {1091, 4, 0, 0x0117}, {1095, 6, 1, 0x00E8},
    {1101, 5, 0, 0x0113}, {1106, 5, 0, 0x2205}, {1111, 4, 0, 0x2003}, {1115, 6, 0, 0x2004},
    {1121, 6, 0, 0x2005}, {1127, 3, 0, 0x014B}, {1130, 4, 0, 0x2002}, {1134, 5, 0, 0x0119},
    {1139, 7, 0, 0x03B5}, {1146, 6, 0, 0x003D}, {1152, 5, 0, 0x2261}, {1157, 3, 0, 0x03B7},
    {1160, 3, 1, 0x00F0}, {1163, 4, 1, 0x00EB}, {1167, 4, 0, 0x20AC}, {1171, 4, 0, 0x0021},
    {1175, 5, 0, 0x2203}, {1180, 4, 0, 0x0192}, {1184, 6, 0, 0x2200}, {1190, 6, 1, 0x00BD},
    {1196, 6, 0, 0x2153}, {1202, 6, 1, 0x00BC}, {1208, 6, 0, 0x2155}, {1214, 6, 0, 0x2159},
    {1220, 6, 0, 0x215B}, {1226, 6, 0, 0x2154}, {1232, 6, 0, 0x2156}, {1238, 6, 1, 0x00BE},
    {1244, 6, 0, 0x2157}, {1250, 6, 0, 0x215C}, {1256, 6, 0, 0x2158}, {1262, 6, 0, 0x215A},
    {1268, 6, 0, 0x215D}, {1274, 6, 0, 0x215E}, {1280, 5, 0, 0x2044}, {1285, 5, 0, 0x03B3},
    {1290, 6, 0, 0x011F}, {1296, 5, 0, 0x011D}, {1301, 4, 0, 0x0121}, {1305, 2, 0, 0x2265},
    {1307, 5, 0, 0x0060}, {1312, 2, 1, 0x003E}, {1314, 4, 0, 0x21D4}, {1318, 6, 0, 0x200A},
    {1324, 4, 0, 0x00BD}, {1328, 4, 0, 0x2194}, {1332, 5, 0, 0x0125}, {1337, 6, 0, 0x2665},
    {1343, 6, 0, 0x2026}, {1349, 6, 0, 0x2015}, {1355, 6, 0, 0x0127}, {1361, 6, 0, 0x2010},
    {1367, 6, 1, 0x00ED}, {1373, 5, 1, 0x00EE}, {1378, 5, 1, 0x00A1}, {1383, 6, 1, 0x00EC},
    {1389, 5, 0, 0x0133}, {1394, 5, 0, 0x012B}, {1399, 5, 0, 0x2111}, {1404, 5, 0, 0x0131},
    {1409, 5, 0, 0x221E}, {1414, 6, 0, 0x0131}, {1420, 3, 0, 0x222B}, {1423, 5, 0, 0x012F},
    {1428, 4, 0, 0x03B9}, {1432, 6, 1, 0x00BF}, {1438, 4, 0, 0x2208}, {1442, 6, 0, 0x0129},
    {1448, 4, 1, 0x00EF}, {1452, 5, 0, 0x0135}, {1457, 5, 0, 0x03BA}, {1462, 6, 0, 0x0137},
    {1468, 6, 0, 0x0138}, {1474, 4, 0, 0x21D0}, {1478, 6, 0, 0x013A}, {1484, 6, 0, 0x03BB},
    {1490, 4, 0, 0x27E8}, {1494, 5, 1, 0x00AB}, {1499, 4, 0, 0x2190}, {1503, 6, 0, 0x007B},
    {1509, 6, 0, 0x005B}, {1515, 6, 0, 0x013E}, {1521, 6, 0, 0x013C}, {1527, 5, 0, 0x2308},
    {1532, 4, 0, 0x007B}, {1536, 5, 0, 0x201C}, {1541, 6, 0, 0x201E}, {1547, 2, 0, 0x2264},
    {1549, 6, 0, 0x230A}, {1555, 6, 0, 0x0140}, {1561, 6, 0, 0x2217}, {1567, 6, 0, 0x005F},
    {1573, 3, 0, 0x25CA}, {1576, 4, 0, 0x0028}, {1580, 3, 0, 0x200E}, {1583, 6, 0, 0x2039},
    {1589, 4, 0, 0x005B}, {1593, 5, 0, 0x2018}, {1598, 6, 0, 0x201A}, {1604, 6, 0, 0x0142},
    {1610, 2, 1, 0x003C}, {1612, 4, 1, 0x00AF}, {1616, 5, 0, 0x2014}, {1621, 5, 1, 0x00B5},
    {1626, 6, 1, 0x00B7}, {1632, 5, 0, 0x2212}, {1637, 4, 0, 0x2026}, {1641, 2, 0, 0x03BC},
    {1643, 5, 0, 0x2207}, {1648, 6, 0, 0x0144}, {1654, 5, 0, 0x0149}, {1659, 4, 1, 0x00A0},
    {1663, 6, 0, 0x0148}, {1669, 6, 0, 0x0146}, {1675, 5, 0, 0x2013}, {1680, 2, 0, 0x2260},
    {1682, 2, 0, 0x220B}, {1684, 4, 0, 0x2025}, {1688, 3, 1, 0x00AC}, {1691, 5, 0, 0x2209},
    {1696, 4, 0, 0x2284}, {1700, 6, 1, 0x00F1}, {1706, 2, 0, 0x03BD}, {1708, 3, 0, 0x0023},
    {1711, 6, 0, 0x2116}, {1717, 5, 0, 0x2007}, {1722, 6, 1, 0x00F3}, {1728, 5, 1, 0x00F4},
    {1733, 6, 0, 0x0151}, {1739, 5, 0, 0x0153}, {1744, 6, 1, 0x00F2}, {1750, 5, 0, 0x203E},
    {1755, 5, 0, 0x014D}, {1760, 5, 0, 0x03C9}, {1765, 7, 0, 0x03BF}, {1772, 5, 0, 0x2295},
    {1777, 2, 0, 0x2228}, {1779, 4, 1, 0x00AA}, {1783, 4, 1, 0x00BA}, {1787, 6, 1, 0x00F8},
    {1793, 6, 1, 0x00F5}, {1799, 6, 0, 0x2297}, {1805, 4, 1, 0x00F6}, {1809, 4, 1, 0x00B6},
    {1813, 4, 0, 0x2202}, {1817, 6, 0, 0x0025}, {1823, 6, 0, 0x002E}, {1829, 6, 0, 0x2030},
    {1835, 4, 0, 0x22A5}, {1839, 3, 0, 0x03C6}, {1842, 2, 0, 0x03C0}, {1844, 3, 0, 0x03D6},
    {1847, 4, 0, 0x002B}, {1851, 6, 1, 0x00B1}, {1857, 5, 1, 0x00A3}, {1862, 5, 0, 0x2032},
    {1867, 4, 0, 0x220F}, {1871, 4, 0, 0x221D}, {1875, 3, 0, 0x03C8}, {1878, 6, 0, 0x2008},
    {1884, 5, 0, 0x003F}, {1889, 4, 1, 0x0022}, {1893, 4, 0, 0x21D2}, {1897, 6, 0, 0x0155},
    {1903, 5, 0, 0x221A}, {1908, 4, 0, 0x27E9}, {1912, 5, 1, 0x00BB}, {1917, 4, 0, 0x2192},
    {1921, 6, 0, 0x007D}, {1927, 6, 0, 0x005D}, {1933, 6, 0, 0x0159}, {1939, 6, 0, 0x0157},
    {1945, 5, 0, 0x2309}, {1950, 4, 0, 0x007D}, {1954, 5, 0, 0x201D}, {1959, 6, 0, 0x201D},
    {1965, 4, 0, 0x211C}, {1969, 3, 1, 0x00AE}, {1972, 6, 0, 0x230B}, {1978, 3, 0, 0x03C1},
    {1981, 3, 0, 0x200F}, {1984, 4, 0, 0x0029}, {1988, 6, 0, 0x203A}, {1994, 4, 0, 0x005D},
    {1998, 5, 0, 0x2019}, {2003, 6, 0, 0x2019}, {2009, 6, 0, 0x015B}, {2015, 5, 0, 0x201A},
    {2020, 6, 0, 0x0161}, {2026, 6, 0, 0x015F}, {2032, 5, 0, 0x015D}, {2037, 4, 0, 0x22C5},
    {2041, 4, 1, 0x00A7}, {2045, 4, 0, 0x003B}, {2049, 3, 1, 0x00AD}, {2052, 5, 0, 0x03C3},
    {2057, 6, 0, 0x03C2}, {2063, 3, 0, 0x223C}, {2066, 3, 0, 0x002F}, {2069, 6, 0, 0x2660},
    {2075, 4, 0, 0x2606}, {2079, 5, 0, 0x2605}, {2084, 3, 0, 0x2282}, {2087, 4, 0, 0x2286},
    {2091, 3, 0, 0x2211}, {2094, 3, 0, 0x2283}, {2097, 4, 1, 0x00B9}, {2101, 4, 1, 0x00B2},
    {2105, 4, 1, 0x00B3}, {2109, 4, 0, 0x2287}, {2113, 5, 1, 0x00DF}, {2118, 3, 0, 0x03C4},
    {2121, 6, 0, 0x0165}, {2127, 6, 0, 0x0163}, {2133, 6, 0, 0x2234}, {2139, 5, 0, 0x03B8},
    {2144, 8, 0, 0x03D1}, {2152, 6, 0, 0x2009}, {2158, 5, 1, 0x00FE}, {2163, 5, 0, 0x02DC},
    {2168, 5, 1, 0x00D7}, {2173, 5, 0, 0x2122}, {2178, 6, 0, 0x0167}, {2184, 4, 0, 0x21D1},
    {2188, 6, 1, 0x00FA}, {2194, 4, 0, 0x2191}, {2198, 6, 0, 0x016D}, {2204, 5, 1, 0x00FB},
    {2209, 6, 0, 0x0171}, {2215, 6, 1, 0x00F9}, {2221, 5, 0, 0x016B}, {2226, 3, 1, 0x00A8},
    {2229, 5, 0, 0x0173}, {2234, 5, 0, 0x03D2}, {2239, 7, 0, 0x03C5}, {2246, 5, 0, 0x016F},
    {2251, 6, 0, 0x0169}, {2257, 4, 1, 0x00FC}, {2261, 6, 0, 0x007C}, {2267, 4, 0, 0x007C},
    {2271, 5, 0, 0x0175}, {2276, 6, 0, 0x2118}, {2282, 2, 0, 0x03BE}, {2284, 6, 1, 0x00FD},
    {2290, 5, 0, 0x0177}, {2295, 3, 1, 0x00A5}, {2298, 4, 1, 0x00FF}, {2302, 6, 0, 0x017A},
    {2308, 6, 0, 0x017E}, {2314, 4, 0, 0x017C}, {2318, 4, 0, 0x03B6}, {2322, 3, 0, 0x200D},
    {2325, 4, 0, 0x200C},
};

// Orders two slices by their bytes and returns -1, 0 or 1. Both the compile-time order check and
// the lookup use it, so the order that is checked is the very order that is searched. It is
// constexpr for the first of these. Bytes are compared as unsigned, so that input bytes from 0x80
// up sort after the letters whether or not the platform's char is signed.
constexpr int cmp(const char *a, size_t an, const char *b, size_t bn) {
    for (size_t i = 0; i < an && i < bn; i++)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    // Reached when one slice is a prefix of the other, or both are equal: the shorter one comes
    // first. "not" (3) against "notin" (5) gives -1, which is why "not" stands before "notin" in
    // the table. Without the length test such names would count as equal and a lookup could return
    // the wrong character.
    return an < bn ? -1 : an > bn ? 1 : 0;
}

// Compares each entry with its predecessor, which is enough to prove the order of the whole table.
// Because the test is >= 0 and not > 0, a name listed twice fails as well, so a name can match one
// entry at most. Capitals come before small letters in byte order: "Zeta" is directly followed by
// "aacute".
constexpr bool sorted() {
    // Starts at 1 because entry 0 has no predecessor.
    for (size_t i = 1; i < sizeof kEntities / sizeof kEntities[0]; i++)
        if (cmp(kPool + kEntities[i - 1].off, kEntities[i - 1].len, kPool + kEntities[i].off,
                kEntities[i].len) >= 0)
            return false;
    return true;
}
// Evaluated by the compiler, so it costs nothing at run time. An entry out of order would
// otherwise show up only as some names not being found. It says nothing about the code points or
// the legacy flags, which have to be right in the generated table.
static_assert(sorted(), "the binary search needs the names in order");

} // namespace

// Looks up the n bytes at name, which need no terminator, and returns the code point or 0. Pass
// the bare name: no pool name contains '&' or ';', so "amp;" finds nothing. Only a whole name
// matches: "notit" gives 0 although it begins with the legacy name "not", so a caller that wants
// the prefix must ask for it with n = 3. legacy must not be NULL, as it is written on both ways
// out. With n = 0 no byte of name is read and the result is 0.
uint32_t ovpod_html_entity(const char *name, size_t n, bool *legacy) {
    // The candidates are lo up to but not including hi, so hi starts at the entry count, 457, and
    // is never used as an index. At most 9 probes are needed, since 457 is below 512.
    size_t lo = 0, hi = sizeof kEntities / sizeof kEntities[0];
    while (lo < hi) {
        // Rounds down, so mid is below hi and a valid index, and either branch below shrinks the
        // range, which ends the loop.
        size_t mid = lo + (hi - lo) / 2;
        const entity &e = kEntities[mid];
        // For "amp" the first probe is entry 228, "frac18": 'a' sorts before 'f', so hi becomes
        // 228. Entry 114, "Udblac", is smaller, so lo becomes 115. The range keeps closing until
        // entry 144 matches and U+0026 is returned.
        int c = cmp(name, n, kPool + e.off, e.len);
        if (c == 0) {
            *legacy = e.legacy != 0;
            return e.cp;
        }
        // mid itself has been ruled out in both cases. hi = mid already drops it because hi is
        // exclusive, while lo has to step past it.
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    *legacy = false;
    // No entry has code point 0 (the lowest is U+0009, "Tab"), so 0 can only mean that the name is
    // unknown.
    return 0;
}
