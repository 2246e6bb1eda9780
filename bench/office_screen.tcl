# An office-like 1920 x 1080 screen for the broadcast benchmark: a window title, a ribbon, a
# page of text with headings, a table and a side panel, and a document area that scrolls by
# `step` pixels every 100 ms (0: a still screen).
#   wish office_screen.tcl ?step?
set step [expr {$argc > 0 ? [lindex $argv 0] : 3}]
wm overrideredirect . 1
wm geometry . 1920x1080+0+0
canvas .c -width 1920 -height 1080 -bg #f3f3f3 -highlightthickness 0
pack .c
set words {Lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor
  incididunt ut labore et dolore magna aliqua Ut enim ad minim veniam quis nostrud
  exercitation ullamco laboris nisi aliquip ex ea commodo consequat Duis aute irure in
  reprehenderit voluptate velit esse cillum fugiat nulla pariatur Excepteur sint occaecat
  cupidatat non proident sunt culpa qui officia deserunt mollit anim id est laborum}
expr {srand(7)}
proc sentence {n} {
  global words
  set out {}
  for {set i 0} {$i < $n} {incr i} { lappend out [lindex $words [expr {int(rand() * [llength $words])}]] }
  return [join $out " "]
}
# Title bar and ribbon.
.c create rectangle 0 0 1920 34 -fill #2b579a -outline ""
.c create text 16 17 -anchor w -fill white -font {{Liberation Sans} 11} -text "第三章 函数与图像.docx - 文字处理"
.c create rectangle 0 34 1920 130 -fill #ffffff -outline #d0d0d0
set x 20
foreach tab {文件 开始 插入 设计 布局 引用 审阅 视图} {
  .c create text $x 50 -anchor w -font {{Noto Sans CJK SC} 10} -text $tab
  incr x 70
}
for {set i 0} {$i < 28} {incr i} {
  set x0 [expr {20 + $i * 62}]
  .c create rectangle $x0 70 [expr {$x0 + 44}] 114 -fill [lindex {#e8eef8 #fbe9e7 #e8f5e9 #fff8e1} [expr {$i % 4}]] -outline #c0c0c0
  .c create text [expr {$x0 + 22}] 92 -font {{Liberation Sans} 8} -text [lindex $words $i]
}
# Side panel: an outline of headings.
.c create rectangle 0 130 300 1050 -fill #fafafa -outline #d0d0d0
for {set i 0} {$i < 34} {incr i} {
  .c create text [expr {20 + ($i % 3) * 14}] [expr {150 + $i * 26}] -anchor w -font {{Liberation Sans} 10} \
    -text "[expr {$i / 3 + 1}].[expr {$i % 3 + 1}] [sentence 3]"
}
# The table on the right.
.c create rectangle 1560 130 1920 1050 -fill #ffffff -outline #d0d0d0
for {set r 0} {$r < 30} {incr r} {
  for {set col 0} {$col < 3} {incr col} {
    set x0 [expr {1570 + $col * 112}]
    set y0 [expr {150 + $r * 29}]
    .c create rectangle $x0 $y0 [expr {$x0 + 112}] [expr {$y0 + 29}] -outline #b0b0b0 \
      -fill [expr {$r == 0 ? "#dde6f3" : "#ffffff"}]
    .c create text [expr {$x0 + 6}] [expr {$y0 + 14}] -anchor w -font {{Liberation Sans} 9} \
      -text [expr {$r == 0 ? [lindex $words $col] : int(rand() * 100000) / 100.0}]
  }
}
# The page: a white sheet of text between the panels, scrolled as a whole.
.c create rectangle 330 150 1530 1050 -fill #ffffff -outline #c8c8c8 -tags page
set y 180
for {set i 0} {$i < 80} {incr i} {
  if {$i % 12 == 0} {
    .c create text 380 $y -anchor w -font {{Liberation Sans} 16 bold} -fill #1f3864 -text "Section [expr {$i / 12 + 1}]: [sentence 4]" -tags doc
    incr y 38
  } else {
    .c create text 380 $y -anchor w -font {{Liberation Sans} 11} -text [sentence [expr {10 + int(rand() * 6)}]] -tags doc
    incr y 24
  }
}
set doc_height [expr {$y - 180}]
.c create rectangle 0 1050 1920 1080 -fill #2b579a -outline ""
.c create text 16 1065 -anchor w -fill white -font {{Liberation Sans} 9} -text "第 3 页，共 12 页    中文(中国)"
# Text that scrolls off the top comes back at the bottom; the panels stay on top of it.
.c raise all
.c lower doc
.c lower page
proc scroll {} {
  global step doc_height
  .c move doc 0 [expr {-$step}]
  foreach item [.c find withtag doc] {
    lassign [.c coords $item] x y
    if {$y < 150} { .c move $item 0 $doc_height }
  }
  after 100 scroll
}
# Mask the page's margins so scrolled text never shows over the ribbon or the status bar.
.c create rectangle 300 130 1560 150 -fill #f3f3f3 -outline ""
.c create rectangle 300 1050 1560 1080 -fill #2b579a -outline ""
if {$step > 0} { after 100 scroll }
