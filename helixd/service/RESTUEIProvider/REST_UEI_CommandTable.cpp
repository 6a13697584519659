/*
 * Static command tables: cmdLOOKUP gives each class a name, a class code and its array of function
 * rows. Each array ends in a row with a null name, so a new row must go above that row. The
 * per-class arrays sit in an unnamed namespace and are reached only through cmdLOOKUP. Option
 * numbers are per class: the same name, such as resetentitytofactorydefaults, has a different
 * option in each table.
 */
#include "RESTUEIProvider/REST_UEI_CommandTable.h"

// Names are unique within a class and matched without regard to case; a lookup takes the first match
// in row order. Two system rows share option 31: the same setting read as one byte or as a list.
// Rows: name, option, value type, access, extra-argument count.

// clang-format off
namespace {

// Rows are not in option order: configuration, option 1, follows enable, option 9.
// initiatebulkcapture is the one action and carries value type 0; bulkcapturestate on option 7 is
// a separate read-only row.
constexpr cmdFunction_t analogFunctions[] = {
    {"value", 2, 3, functionMethodGetSet, 0},
    {"voltage", 3, 4, functionMethodGetSet, 0},
    {"range", 8, 2, functionMethodGetSet, 0},
    {"enable", 9, 2, functionMethodGetSet, 0},
    {"configuration", 1, 2, functionMethodGetSet, 0},
    {"bulkcapturesamplerate", 4, 4, functionMethodGetSet, 0},
    {"bulkcapturenumberofsamples", 5, 4, functionMethodGetSet, 0},
    {"initiatebulkcapture", 6, 0, functionMethodAction, 0},
    {"bulkcapturestate", 7, 2, functionMethodGet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// Options 1 to 6 in row order, all readable and writable with no extra argument. year carries
// value type 3 and the other five carry type 2.
constexpr cmdFunction_t clockFunctions[] = {
    {"year", 1, 3, functionMethodGetSet, 0},
    {"month", 2, 2, functionMethodGetSet, 0},
    {"day", 3, 2, functionMethodGetSet, 0},
    {"hour", 4, 2, functionMethodGetSet, 0},
    {"minute", 5, 2, functionMethodGetSet, 0},
    {"second", 6, 2, functionMethodGetSet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// stateall on option 3 carries value type 4, while the single-state row carries type 2; all three
// rows are readable and writable.
constexpr cmdFunction_t digitalFunctions[] = {
    {"configuration", 1, 2, functionMethodGetSet, 0},
    {"state", 2, 2, functionMethodGetSet, 0},
    {"stateall", 3, 4, functionMethodGetSet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// receiverconfig takes one extra argument and transmitterconfig none, although both share value
// type 2 and access.
constexpr cmdFunction_t equalizerFunctions[] = {
    {"receiverconfig", 1, 2, functionMethodGetSet, 1},
    {"transmitterconfig", 2, 2, functionMethodGetSet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// channelvoltage is the only read-only row in this table and the only one that takes an extra
// argument.
constexpr cmdFunction_t muxFunctions[] = {
    {"enable", 1, 2, functionMethodGetSet, 0},
    {"channel", 2, 2, functionMethodGetSet, 0},
    {"channelvoltage", 3, 4, functionMethodGet, 1},
    {"configuration", 4, 4, functionMethodGetSet, 0},
    {"splitmode", 5, 4, functionMethodGetSet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// Both initiatetransfer rows are actions yet carry value type 2, and their options 7 and 8 sit
// between options 3 and 4 in row order. char, short and int carry value types 2, 3 and 4, in that
// order.
constexpr cmdFunction_t pointerFunctions[] = {
    {"offset", 1, 3, functionMethodGetSet, 0},
    {"mode", 2, 2, functionMethodGetSet, 0},
    {"transferstore", 3, 2, functionMethodGetSet, 0},
    {"initiatetransfertostore", 7, 2, functionMethodAction, 0},
    {"initiatetransferfromstore", 8, 2, functionMethodAction, 0},
    {"char", 4, 2, functionMethodGetSet, 0},
    {"short", 5, 3, functionMethodGetSet, 0},
    {"int", 6, 4, functionMethodGetSet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// Options run from 1 to 44, out of row order; 28, 29 and 43 have no row. Each accumulated-power
// reading is paired with a reset action on the next option (38 and 39, 40 and 41). datarole on 31
// and dataspeed on 32 are read-only. name carries value type 5, as the system table's name row
// does.
constexpr cmdFunction_t portFunctions[] = {
    {"vbusvoltage", 1, 4, functionMethodGet, 0},
    {"vbuscurrent", 2, 4, functionMethodGet, 0},
    {"vconnvoltage", 3, 4, functionMethodGet, 0},
    {"vconncurrent", 4, 4, functionMethodGet, 0},
    {"powermode", 30, 2, functionMethodGetSet, 0},
    {"enabled", 5, 2, functionMethodGetSet, 0},
    {"dataenabled", 7, 2, functionMethodGetSet, 0},
    {"datahsenabled", 8, 2, functionMethodGetSet, 0},
    {"datahs1enabled", 9, 2, functionMethodGetSet, 0},
    {"datahs2enabled", 10, 2, functionMethodGetSet, 0},
    {"datassenabled", 11, 2, functionMethodGetSet, 0},
    {"datass1enabled", 12, 2, functionMethodGetSet, 0},
    {"datass2enabled", 13, 2, functionMethodGetSet, 0},
    {"powerenabled", 6, 2, functionMethodGetSet, 0},
    {"datarole", 31, 2, functionMethodGet, 0},
    {"ccenabled", 14, 2, functionMethodGetSet, 0},
    {"cc1enabled", 15, 2, functionMethodGetSet, 0},
    {"cc2enabled", 16, 2, functionMethodGetSet, 0},
    {"voltagesetpoint", 34, 4, functionMethodGetSet, 0},
    {"state", 20, 4, functionMethodGet, 0},
    {"vconnenabled", 17, 2, functionMethodGetSet, 0},
    {"vconn1enabled", 18, 2, functionMethodGetSet, 0},
    {"vconn2enabled", 19, 2, functionMethodGetSet, 0},
    {"dataspeed", 32, 2, functionMethodGet, 0},
    {"mode", 33, 4, functionMethodGetSet, 0},
    {"errors", 21, 4, functionMethodGet, 0},
    {"currentlimit", 22, 4, functionMethodGetSet, 0},
    {"currentlimitmode", 23, 2, functionMethodGetSet, 0},
    {"availablepower", 26, 4, functionMethodGet, 0},
    {"allocatedpower", 35, 4, functionMethodGet, 0},
    {"powerlimit", 24, 4, functionMethodGetSet, 0},
    {"powerlimitmode", 25, 2, functionMethodGetSet, 0},
    {"datahsroutingbehavior", 36, 2, functionMethodGetSet, 0},
    {"datassroutingbehavior", 37, 2, functionMethodGetSet, 0},
    {"name", 27, 5, functionMethodGetSet, 0},
    {"vbusaccumulatedpower", 38, 4, functionMethodGet, 0},
    {"resetvbusaccumulatedpower", 39, 0, functionMethodAction, 0},
    {"vconnaccumulatedpower", 40, 4, functionMethodGet, 0},
    {"resetvconnaccumulatedpower", 41, 0, functionMethodAction, 0},
    {"hsboost", 42, 2, functionMethodGetSet, 0},
    {"resetentitytofactorydefaults", 44, 0, functionMethodAction, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// Extra-argument counts here run from 0 to 3, higher than in any other table. powerdataobject
// takes 3, and numberofpowerdataobjects and powerdataobjectenabled take 2 each. request and
// requeststatus are actions on options 42 and 43, with value types 2 and 4.
constexpr cmdFunction_t powerdeliveryFunctions[] = {
    {"connectionstate", 7, 2, functionMethodGet, 0},
    {"numberofpowerdataobjects", 5, 2, functionMethodGet, 2},
    {"powerdataobject", 1, 4, functionMethodGetSet, 3},
    {"resetpowerdataobjecttodefault", 15, 2, functionMethodAction, 1},
    {"powerdataobjectlist", 2, 7, functionMethodGet, 0},
    {"powerdataobjectenabled", 3, 2, functionMethodGetSet, 2},
    {"powerdataobjectenabledlist", 4, 2, functionMethodGet, 1},
    {"requestdataobject", 6, 4, functionMethodGetSet, 1},
    {"powerrole", 22, 2, functionMethodGetSet, 0},
    {"powerrolepreferred", 23, 2, functionMethodGetSet, 0},
    {"cablevoltagemax", 16, 2, functionMethodGet, 0},
    {"cablecurrentmax", 17, 2, functionMethodGet, 0},
    {"cablespeedmax", 18, 2, functionMethodGet, 0},
    {"cabletype", 19, 2, functionMethodGet, 0},
    {"cableorientation", 20, 2, functionMethodGet, 0},
    {"request", 42, 2, functionMethodAction, 0},
    {"requeststatus", 43, 4, functionMethodAction, 0},
    {"peakcurrentconfiguration", 24, 2, functionMethodGetSet, 0},
    {"fastroleswapcurrent", 25, 2, functionMethodGetSet, 0},
    {"resetentitytofactorydefaults", 54, 0, functionMethodAction, 0},
    {"override", 41, 4, functionMethodGetSet, 0},
    {"flagmode", 44, 2, functionMethodGetSet, 1},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// Three readable and writable settings on options 1 to 3, none taking an extra argument.
constexpr cmdFunction_t servoFunctions[] = {
    {"enable", 1, 2, functionMethodGetSet, 0},
    {"position", 2, 2, functionMethodGetSet, 0},
    {"reverse", 3, 2, functionMethodGetSet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// Each quantity has a read-only reading and a writable setpoint on separate options: voltage on 1
// and 11, current on 2 and 12, power on 15 and 16, resistance on 18 and 19. Option 6 has no row.
// clearfaults is the one action.
constexpr cmdFunction_t railFunctions[] = {
    {"current", 2, 4, functionMethodGet, 0},
    {"currentsetpoint", 12, 4, functionMethodGetSet, 0},
    {"currentlimit", 3, 4, functionMethodGetSet, 0},
    {"temperature", 4, 4, functionMethodGet, 0},
    {"enable", 5, 2, functionMethodGetSet, 0},
    {"voltage", 1, 4, functionMethodGet, 0},
    {"voltagesetpoint", 11, 4, functionMethodGetSet, 0},
    {"voltageminlimit", 13, 4, functionMethodGetSet, 0},
    {"voltagemaxlimit", 14, 4, functionMethodGetSet, 0},
    {"power", 15, 4, functionMethodGet, 0},
    {"powersetpoint", 16, 4, functionMethodGetSet, 0},
    {"powerlimit", 17, 4, functionMethodGetSet, 0},
    {"resistance", 18, 4, functionMethodGet, 0},
    {"resistancesetpoint", 19, 4, functionMethodGetSet, 0},
    {"kelvinsensingenable", 7, 2, functionMethodGetSet, 0},
    {"kelvinsensingstate", 8, 2, functionMethodGet, 0},
    {"operationalmode", 9, 2, functionMethodGetSet, 0},
    {"operationalstate", 10, 4, functionMethodGet, 0},
    {"clearfaults", 20, 0, functionMethodAction, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// enable is readable and writable, while voltage on option 2 is read-only.
constexpr cmdFunction_t relayFunctions[] = {
    {"enable", 1, 2, functionMethodGetSet, 0},
    {"voltage", 2, 4, functionMethodGet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// t3time is listed before t2time, on options 3 and 4; both carry value type 4.
constexpr cmdFunction_t signalFunctions[] = {
    {"enable", 1, 2, functionMethodGetSet, 0},
    {"invert", 2, 2, functionMethodGetSet, 0},
    {"t3time", 3, 4, functionMethodGetSet, 0},
    {"t2time", 4, 4, functionMethodGetSet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// Apart from the shared option 31, led and routetome are the only rows here with value type 1; led
// is a setting and routetome an action. powerlimit on 33 is read-only while powerlimitmax on 34 is
// writable. save, reset, logevents and both factory-default resets are actions of type 0.
constexpr cmdFunction_t systemFunctions[] = {
    {"modulesoftwareoffset", 15, 2, functionMethodGetSet, 0},
    {"module", 1, 2, functionMethodGet, 0},
    {"modulebaseaddress", 14, 2, functionMethodGet, 0},
    {"modulehardwareoffset", 13, 2, functionMethodGet, 0},
    {"router", 2, 2, functionMethodGetSet, 0},
    {"routeraddresssetting", 16, 2, functionMethodGet, 0},
    {"hbinterval", 3, 2, functionMethodGetSet, 0},
    {"led", 4, 1, functionMethodGetSet, 0},
    {"bootslot", 6, 2, functionMethodGetSet, 0},
    {"version", 7, 4, functionMethodGet, 0},
    {"model", 8, 2, functionMethodGet, 0},
    {"hardwareversion", 40, 4, functionMethodGet, 0},
    {"serialnumber", 9, 4, functionMethodGet, 0},
    {"save", 10, 0, functionMethodAction, 0},
    {"reset", 11, 0, functionMethodAction, 0},
    {"logevents", 24, 0, functionMethodAction, 0},
    {"inputvoltage", 12, 4, functionMethodGet, 0},
    {"inputcurrent", 21, 4, functionMethodGet, 0},
    {"uptime", 22, 4, functionMethodGet, 0},
    {"temperature", 27, 4, functionMethodGet, 0},
    {"minimumtemperature", 28, 4, functionMethodGet, 0},
    {"maximumtemperature", 23, 4, functionMethodGet, 0},
    {"routetome", 20, 1, functionMethodAction, 0},
    {"powerlimit", 33, 4, functionMethodGet, 0},
    {"powerlimitmax", 34, 4, functionMethodGetSet, 0},
    {"powerlimitstate", 35, 4, functionMethodGet, 0},
    {"unregulatedvoltage", 25, 4, functionMethodGet, 0},
    {"unregulatedcurrent", 26, 4, functionMethodGet, 0},
    {"inputpowersource", 29, 2, functionMethodGet, 0},
    {"inputpowerbehavior", 31, 2, functionMethodGetSet, 0},
    {"inputpowerbehaviorconfig", 31, 7, functionMethodGetSet, 0},
    {"name", 32, 5, functionMethodGetSet, 0},
    {"resetentitytofactorydefaults", 36, 0, functionMethodAction, 0},
    {"resetdevicetofactorydefaults", 37, 0, functionMethodAction, 0},
    {"linkinterface", 38, 2, functionMethodGetSet, 0},
    {"errors", 41, 4, functionMethodGet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// The three readings on options 1 to 3 are read-only. The factory-default reset is option 4 here,
// against 44 in the port table and 54 in the powerdelivery table.
constexpr cmdFunction_t temperatureFunctions[] = {
    {"value", 1, 4, functionMethodGet, 0},
    {"valuemin", 2, 4, functionMethodGet, 0},
    {"valuemax", 3, 4, functionMethodGet, 0},
    {"resetentitytofactorydefaults", 4, 0, functionMethodAction, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// expiration carries value type 4 and mode type 2; both are readable and writable.
constexpr cmdFunction_t timerFunctions[] = {
    {"expiration", 1, 4, functionMethodGetSet, 0},
    {"mode", 2, 2, functionMethodGetSet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// Three settings on options 1 to 3; baudrate alone carries value type 4.
constexpr cmdFunction_t uartFunctions[] = {
    {"enable", 1, 2, functionMethodGetSet, 0},
    {"baudrate", 2, 4, functionMethodGetSet, 0},
    {"protocol", 3, 2, functionMethodGetSet, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// Holds the only write-only rows. The first ten rows pair enable with disable on adjacent options
// (1 and 2, 3 and 4, 21 and 22, 23 and 24, 5 and 6) and take no extra argument. Most later rows
// take one extra argument, but hub-wide ones such as hubmode, upstreammode and enumerationdelay
// take none. Options 10, 11 and 13 have no row.
constexpr cmdFunction_t usbFunctions[] = {
    {"portenable", 1, 2, functionMethodSet, 0},
    {"portdisable", 2, 2, functionMethodSet, 0},
    {"dataenable", 3, 2, functionMethodSet, 0},
    {"datadisable", 4, 2, functionMethodSet, 0},
    {"hispeeddataenable", 21, 2, functionMethodSet, 0},
    {"hispeeddatadisable", 22, 2, functionMethodSet, 0},
    {"superspeeddataenable", 23, 2, functionMethodSet, 0},
    {"superspeeddatadisable", 24, 2, functionMethodSet, 0},
    {"powerenable", 5, 2, functionMethodSet, 0},
    {"powerdisable", 6, 2, functionMethodSet, 0},
    {"portcurrent", 7, 4, functionMethodGet, 1},
    {"portvoltage", 8, 4, functionMethodGet, 1},
    {"hubmode", 9, 4, functionMethodGetSet, 0},
    {"clearporterrorstatus", 12, 2, functionMethodAction, 0},
    {"upstreammode", 14, 2, functionMethodGetSet, 0},
    {"upstreamstate", 15, 2, functionMethodGet, 0},
    {"enumerationdelay", 16, 4, functionMethodGetSet, 0},
    {"portcurrentlimit", 17, 4, functionMethodGetSet, 1},
    {"portmode", 20, 4, functionMethodGetSet, 1},
    {"portstate", 34, 4, functionMethodGet, 1},
    {"porterror", 35, 4, functionMethodGet, 1},
    {"upstreamboostmode", 18, 2, functionMethodGetSet, 0},
    {"downstreamboostmode", 19, 2, functionMethodGetSet, 0},
    {"downstreamdataspeed", 25, 2, functionMethodGet, 1},
    {"connectmode", 26, 2, functionMethodGetSet, 1},
    {"cc1enable", 27, 2, functionMethodGetSet, 1},
    {"cc2enable", 28, 2, functionMethodGetSet, 1},
    {"cc1current", 30, 4, functionMethodGet, 1},
    {"cc2current", 31, 4, functionMethodGet, 1},
    {"cc1voltage", 32, 4, functionMethodGet, 1},
    {"cc2voltage", 33, 4, functionMethodGet, 1},
    {"sbuenable", 29, 2, functionMethodGetSet, 1},
    {"cableflip", 36, 2, functionMethodGetSet, 1},
    {"altmodeconfig", 37, 4, functionMethodGetSet, 1},
    {"sbu1voltage", 38, 4, functionMethodGet, 1},
    {"sbu2voltage", 39, 4, functionMethodGet, 1},
    {nullptr, 0, 0, functionMethodAction, 0},
};

// Each behaviour setting is followed by a config row on the next option with value type 7 (8 and
// 9, 10 and 11). The list rows carry type 4 or 7. Options 1 and 12 have no row.
constexpr cmdFunction_t usbsystemFunctions[] = {
    {"upstream", 2, 2, functionMethodGetSet, 0},
    {"enumerationdelay", 3, 4, functionMethodGetSet, 0},
    {"datarolelist", 4, 4, functionMethodGet, 0},
    {"enabledlist", 5, 4, functionMethodGetSet, 0},
    {"modelist", 6, 7, functionMethodGetSet, 0},
    {"statelist", 7, 7, functionMethodGet, 0},
    {"powerbehavior", 8, 2, functionMethodGetSet, 0},
    {"powerbehaviorconfig", 9, 7, functionMethodGetSet, 0},
    {"datarolebehavior", 10, 2, functionMethodGetSet, 0},
    {"datarolebehaviorconfig", 11, 7, functionMethodGetSet, 0},
    {"resetentitytofactorydefaults", 13, 0, functionMethodAction, 0},
    {nullptr, 0, 0, functionMethodAction, 0},
};

} // namespace

// Class codes are unique and not in row order; usb on 18 and usbsystem on 38 are separate classes,
// as are port on 37 and powerdelivery on 36. The final row, with a null name and a null table,
// ends the list, so new classes go above it.
const cmdClass_t cmdLOOKUP[] = {
    {"analog", 30, analogFunctions},
    {"clock", 83, clockFunctions},
    {"digital", 31, digitalFunctions},
    {"equalizer", 15, equalizerFunctions},
    {"mux", 6, muxFunctions},
    {"pointer", 7, pointerFunctions},
    {"port", 37, portFunctions},
    {"powerdelivery", 36, powerdeliveryFunctions},
    {"servo", 13, servoFunctions},
    {"rail", 32, railFunctions},
    {"relay", 34, relayFunctions},
    {"signal", 14, signalFunctions},
    {"system", 3, systemFunctions},
    {"temperature", 33, temperatureFunctions},
    {"timer", 79, timerFunctions},
    {"uart", 35, uartFunctions},
    {"usb", 18, usbFunctions},
    {"usbsystem", 38, usbsystemFunctions},
    {nullptr, 0, nullptr},
};
// clang-format on
