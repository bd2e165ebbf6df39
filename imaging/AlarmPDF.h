// One-page PDF inspection report.
#pragma once
#include "platform/WinTypes.h"

// The host's report record: fixed-size UTF-16 texts, each ending with a zero
// unit inside its field (a field without one is read up to its size).
struct AlarmReportInfo {
  char16_t reportName[260];          // file name of the report, without ".pdf"
  char16_t irImageFolder[260];       // folder of the infrared picture
  char16_t irImageName[260];         // infrared picture name, without ".jpg"
  char16_t visibleImageFolder[260];  // folder of the visible-light picture
  char16_t visibleImageName[260];    // visible-light picture name, without ".jpg"
  char16_t reserved[782];
  char16_t handlingAdvice[1024];
  char16_t testConditions[260];
  char16_t unitName[260];
  char16_t instrumentNumber[260];
  char16_t deviceName[260];
  char16_t operatingSite[260];
  char16_t deviceModel[260];
  char16_t testInstrument[260];
  char16_t imageNumber[260];
  char16_t emissivity[260];
  char16_t loadCurrent[260];
  char16_t ratedCurrent[260];
  char16_t testDistance[260];
  char16_t ambientTemperature[260];
  char16_t humidity[260];
  char16_t windSpeed[260];
  char16_t testTime[260];
  char16_t diagnosis[1024];
  char16_t remarks[1024];
  char16_t inspector[260];
  char16_t reviewer[260];
};
static_assert(sizeof(AlarmReportInfo) == 19668, "AlarmReportInfo is 9834 UTF-16 units");

// Items handed along with a report; the report does not read them.
struct AlarmReportItem;

// Writes "<folder><reportName>.pdf" (no separator is added between the two).
// 0 when the file was written, -1 otherwise (nothing is left behind).
// Calls are serialised; any thread.
KV_API int AlarmPDF(const wchar_t* folder, AlarmReportInfo info, AlarmReportItem* items, int itemCount);

// Builds and saves the page. True when the report was NOT written.
bool CreateAlarmReport(const wchar_t* folder, const AlarmReportInfo* info);
