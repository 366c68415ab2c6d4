/* tools-annotations.js — measurement tools and annotations: tool switching
 * and the setters of the shared state, canvas mouse handling, the measuring
 * and markup tools, the annotation records and their drawing, selection,
 * calibration, measurement arithmetic and the takeoff pane.
 *
 * Not part of this build: the page opens and shows drawings only.
 */
