// The result codes and the table of device error names behind ND_ErrorString.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "RevOro.h"
#include "errors/errors.h"

namespace revoro {
namespace {

struct Row {
    int code;
    const char* name;
};

// No test here calls ND_Init: the names need no handle and no set-up.
//
// The device's codes in the device's own order, which is not sorted: the
// 10500 group stands before 10012.
const Row kRows[] = {
    {0, "QVRSIF_ERROR_COMMANDFORMATERROR"},
    {1, "QVRSIF_ERROR_UNRECOGNIZEDCOMMAND"},
    {2, "QVRSIF_ERROR_PARAMETER"},
    {3, "QVRSIF_ERROR_ILLEGALWINDOW"},
    {1024, "QVRSIF_ERROR_DOCUMENTJAM"},
    {1026, "QVRSIF_ERROR_PAPER_NOTLOADED"},
    {10001, "QVRSIF_ERROR_USERJOBCANCEL"},
    {10002, "QVRSIF_ERROR_USERNOTLOGINED"},
    {10003, "QVRSIF_ERROR_USERLOGIN_NOTREQUIRED"},
    {10004, "QVRSIF_ERROR_ACCLOGIN_NOTREQUIRED"},
    {10005, "QVRSIF_ERROR_ACCESSDENIED"},
    {10006, "QVRSIF_ERROR_LIMITOFLOGIN"},
    {10007, "QVRSIF_ERROR_UNKNOWN"},
    {10008, "QVRSIF_ERROR_ACCOUNTNOTLOGINED"},
    {10009, "QVRSIF_ERROR_LIMITOFJOB"},
    {10010, "QVRSIF_ERROR_EXTERNALAUTHENTICATIONSRVERR"},
    {10011, "QVRSIF_ERROR_LOGINLOCK"},
    {10500, "QVRSIF_ERROR_NOSCANWINDOWCMD"},
    {10501, "QVRSIF_ERROR_PAUSESCANJOB"},
    {10502, "QVRSIF_ERROR_SCANJOBREGISTRATIONERR"},
    {10503, "QVRSIF_ERROR_SCANJOBNOTREGISTEREDERR"},
    {10012, "QVRSIF_ERROR_PARAMETER_XResolution"},
    {10013, "QVRSIF_ERROR_PARAMETER_YResolution"},
    {10014, "QVRSIF_ERROR_PARAMETER_OUTPUTDATATYPE"},
    {10015, "QVRSIF_ERROR_PARAMETER_DATAWIDTH"},
    {10016, "QVRSIF_ERROR_PARAMETER_COMPRESSION"},
    {10017, "QVRSIF_ERROR_PARAMETER_DUPLEX"},
    {10018, "QVRSIF_ERROR_PARAMETER_LOWDENSITYADJUSTMENT"},
    {10019, "QVRSIF_ERROR_PARAMETER_FEEDDIRECTION"},
    {10020, "QVRSIF_ERROR_PARAMETER_BINDINGDIRECTION"},
    {10021, "QVRSIF_ERROR_PARAMETER_SCANTYPE"},
    {10022, "QVRSIF_ERROR_PARAMETER_SCANMODE"},
    {10023, "QVRSIF_ERROR_PARAMETER_SCANPAPERSIZE"},
    {11000, "QVRSIF_ERROR_HDDNOTINSTALLED"},
    {11001, "QVRSIF_ERROR_USERBOXBUSY"},
    {11002, "QVRSIF_ERROR_USERBOXNOTSPECIFIED"},
    {11003, "QVRSIF_ERROR_DOCNOTSPECIFIED"},
    {11004, "QVRSIF_ERROR_SCANPAGENOTSPECIFIED"},
    {11005, "QVRSIF_ERROR_FILEFORMATNOTSPECIFIED"},
    {11006, "QVRSIF_ERROR_USERBOX_ALREADYEXISTS"},
    {11007, "QVRSIF_ERROR_DOCUMENTBUSY"},
    {11008, "QVRSIF_ERROR_LIMITOFDOCUMENT"},
    {11009, "QVRSIF_ERROR_LIMITOFBOX"},
    {12001, "QVRSIF_ERROR_MEMORYOVERFLOW"},
    {12002, "QVRSIF_ERROR_DEVICEERROR1"},
    {12003, "QVRSIF_ERROR_DEVICEERROR2"},
    {20001, "QVTERR_COMMUNICATION_ERROR"},
    {20002, "QVTERR_PUSHSCANTIMEOUT"},
    {30001, "QVRSIF_ERROR_NOTARGETOBJECT"},
    {30002, "QVRSIF_ERROR_CONFLICTERROR"},
    {90001, "QVRSIF_ERROR_CONNECTTIMEOUT"},
    {90002, "QVRSIF_ERROR_APPDEF2"},
    {90003, "QVRSIF_ERROR_APPDEF3"},
    {90004, "QVRSIF_ERROR_APPDEF4"},
    {90005, "QVRSIF_ERROR_APPDEF5"},
};

TEST(ErrorNames, EveryRowInOrderAndItsName) {
    ASSERT_EQ(sizeof kRows / sizeof kRows[0], 55u);
    for (std::size_t i = 0; i < 55; ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1) + ", code " + std::to_string(kRows[i].code));
        EXPECT_EQ(error_string[i].nCode, kRows[i].code);
        ASSERT_NE(error_string[i].pszName, nullptr);
        EXPECT_STREQ(error_string[i].pszName, kRows[i].name);
        // The library's own constant, and the same one every time.
        const char* found = ND_ErrorString(kRows[i].code);
        EXPECT_EQ(found, error_string[i].pszName);
        EXPECT_EQ(ND_ErrorString(kRows[i].code), found);
    }
    EXPECT_EQ(error_string[55].nCode, -1);
    ASSERT_NE(error_string[55].pszName, nullptr);
    EXPECT_STREQ(error_string[55].pszName, "");
}

TEST(ErrorNames, CodesWithoutARowGiveNull) {
    // -1 is the closing row, never a match; the rest fall between, around
    // or far outside the codes of the table.
    for (int code : {-1, 1025, 4, 10024, 10499, 10504, 90006, static_cast<int>(0x80004005u), INT_MIN, INT_MAX, -2}) {
        EXPECT_EQ(ND_ErrorString(code), nullptr) << "code " << code;
    }
}

TEST(ErrorNames, NamesTheCodesTheLibraryAndDriverMeet) {
    // 0 is a device code here, whatever S_OK means elsewhere; 90001 is what
    // ND_Open reports on a connect time-out.
    EXPECT_STREQ(ND_ErrorString(0), "QVRSIF_ERROR_COMMANDFORMATERROR");
    EXPECT_STREQ(ND_ErrorString(static_cast<int>(QVRSIF_ERROR_CONNECTTIMEOUT)), "QVRSIF_ERROR_CONNECTTIMEOUT");
    EXPECT_STREQ(ND_ErrorString(10012), "QVRSIF_ERROR_PARAMETER_XResolution");
    EXPECT_STREQ(ND_ErrorString(20002), "QVTERR_PUSHSCANTIMEOUT");
}

TEST(ResultCodes, Values) {
    static_assert(sizeof(HRESULT) == 4, "result codes are 32-bit");
    EXPECT_EQ(S_OK, 0);
    EXPECT_EQ(S_FALSE, 1);
    EXPECT_EQ(E_FAIL, -2147467259);
    EXPECT_EQ(static_cast<unsigned>(E_FAIL), 0x80004005u);
}

}  // namespace
}  // namespace revoro
