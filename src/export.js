/* export.js — search, schedules and export: text search in the PDF, the
 * quantity schedule with notes and waste factors, the schedule PDF, drawing
 * sheets and combined reports, the spreadsheet export and their progress.
 *
 * Not part of this build: the page opens and shows drawings only.
 */
