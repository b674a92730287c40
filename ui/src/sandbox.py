# Writes sandbox.svg: the scattered trees, grass and dust are placed by a seeded random walk, so
# the drawing is edited here and the SVG regenerated (then tools/make-ui-assets).
import os
import random
random.seed(7)
W,H=1600,1000
def treeline(y0, amp, step, hmin, hmax, x0=-20, x1=1620):
    pts=[f"M{x0},{y0+60}"]
    x=x0
    base=y0
    while x<x1:
        w=random.uniform(step*0.6,step*1.4)
        h=random.uniform(hmin,hmax)
        b=base+random.uniform(-amp,amp)
        pts.append(f"L{x:.0f},{b:.0f} L{x+w*0.5:.0f},{b-h:.0f} L{x+w:.0f},{b:.0f}")
        x+=w*random.uniform(0.55,0.9)
    pts.append(f"L{x1},{y0+60} Z")
    return " ".join(pts)
def hills(y0, amp, n):
    pts=[f"M-20,{H}"]
    for i in range(n+1):
        x=-20+i*(1640/n)
        pts.append(f"L{x:.0f},{y0+amp*random.uniform(-1,1):.0f}")
    pts.append(f"L1620,{H} Z")
    return " ".join(pts)
def grass(n, ymin, ymax, xmin, xmax, colour, op):
    out=[]
    for _ in range(n):
        x=random.uniform(xmin,xmax); y=random.uniform(ymin,ymax)
        blades=[]
        for _ in range(random.randint(3,6)):
            dx=random.uniform(-14,14); h=random.uniform(10,34)*(y/900)
            blades.append(f"M{x:.0f},{y:.0f} q{dx*0.3:.1f},{-h*0.6:.1f} {dx:.1f},{-h:.1f}")
        out.append(" ".join(blades))
    return f'<path d="{" ".join(out)}" stroke="{colour}" stroke-width="1.6" fill="none" opacity="{op}" stroke-linecap="round"/>'
def specks(n, xmin,xmax,ymin,ymax,colour):
    s=[]
    for _ in range(n):
        s.append(f'<circle cx="{random.uniform(xmin,xmax):.0f}" cy="{random.uniform(ymin,ymax):.0f}" r="{random.uniform(0.6,2.2):.1f}" fill="{colour}" opacity="{random.uniform(0.15,0.6):.2f}"/>')
    return "\n    ".join(s)
def stars(n):
    s=[]
    for _ in range(n):
        s.append(f'<circle cx="{random.uniform(0,1600):.0f}" cy="{random.uniform(0,330):.0f}" r="{random.uniform(0.5,1.3):.1f}" fill="#dfeef2" opacity="{random.uniform(0.15,0.55):.2f}"/>')
    return "\n    ".join(s)

wheels="".join(f'<circle cx="{55+i*68}" cy="196" r="31" fill="url(#wheel)" stroke="#0a0f0e" stroke-width="3"/><circle cx="{55+i*68}" cy="196" r="9" fill="#2d3733"/><circle cx="{55+i*68}" cy="196" r="3" fill="#0b100f"/>' for i in range(7))
links="".join(f'<rect x="{-4+i*14}" y="229" width="9" height="7" rx="1.5" fill="#1c2422"/>' for i in range(38))
planks="".join(f'<line x1="{-66+i*11}" y1="304" x2="{-66+i*11}" y2="380" stroke="#0c0a09" stroke-width="1.2" opacity="0.55"/>' for i in range(13))
bricks="".join(f'<line x1="-60" y1="{392+i*14}" x2="60" y2="{392+i*14}" stroke="#000" stroke-width="1" opacity="0.28"/>' for i in range(24))

svg=f'''<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}">
  <!-- Background art of the launcher page: dusk over the Sandbox map, a tank in front of the old
       water tower. Drawn for the Lorn Merva launcher; regenerate with tools/make-ui-assets. -->
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#081114"/>
      <stop offset="0.38" stop-color="#14262c"/>
      <stop offset="0.58" stop-color="#2c3d3c"/>
      <stop offset="0.68" stop-color="#5b5546"/>
    </linearGradient>
    <radialGradient id="sun" cx="1010" cy="640" r="640" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#ffd58f" stop-opacity="0.95"/>
      <stop offset="0.08" stop-color="#f0a75e" stop-opacity="0.75"/>
      <stop offset="0.3" stop-color="#a4683f" stop-opacity="0.35"/>
      <stop offset="0.7" stop-color="#3a3a36" stop-opacity="0.08"/>
      <stop offset="1" stop-color="#000" stop-opacity="0"/>
    </radialGradient>
    <linearGradient id="ground" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#27302a"/>
      <stop offset="0.35" stop-color="#182019"/>
      <stop offset="1" stop-color="#0b100f"/>
    </linearGradient>
    <linearGradient id="road" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#6f5d46" stop-opacity="0.45"/>
      <stop offset="1" stop-color="#2a251e" stop-opacity="0.6"/>
    </linearGradient>
    <linearGradient id="fog" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#9fb6b4" stop-opacity="0"/>
      <stop offset="0.5" stop-color="#9fb6b4" stop-opacity="0.22"/>
      <stop offset="1" stop-color="#9fb6b4" stop-opacity="0"/>
    </linearGradient>
    <linearGradient id="brick" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="#7a4b32"/>
      <stop offset="0.18" stop-color="#3d2a22"/>
      <stop offset="1" stop-color="#17120f"/>
    </linearGradient>
    <linearGradient id="wood" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="#6d5340"/>
      <stop offset="0.2" stop-color="#33291f"/>
      <stop offset="1" stop-color="#15110d"/>
    </linearGradient>
    <linearGradient id="armour" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#3b4637"/>
      <stop offset="0.45" stop-color="#222a22"/>
      <stop offset="1" stop-color="#121713"/>
    </linearGradient>
    <linearGradient id="turret" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#4a5543"/>
      <stop offset="0.5" stop-color="#283126"/>
      <stop offset="1" stop-color="#151a15"/>
    </linearGradient>
    <radialGradient id="wheel" cx="0.4" cy="0.35" r="0.7">
      <stop offset="0" stop-color="#2b3430"/>
      <stop offset="1" stop-color="#0c1110"/>
    </radialGradient>
    <linearGradient id="rim" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="#ffc77c" stop-opacity="0.9"/>
      <stop offset="1" stop-color="#ffc77c" stop-opacity="0"/>
    </linearGradient>
    <radialGradient id="vignette" cx="0.62" cy="0.5" r="0.75">
      <stop offset="0.55" stop-color="#000" stop-opacity="0"/>
      <stop offset="1" stop-color="#000" stop-opacity="0.6"/>
    </radialGradient>
    <filter id="soft" x="-20%" y="-50%" width="140%" height="200%"><feGaussianBlur stdDeviation="18"/></filter>
    <filter id="haze" x="-10%" y="-10%" width="120%" height="120%"><feGaussianBlur stdDeviation="3"/></filter>
    <filter id="glowf" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="6"/></filter>
    <filter id="grain" x="0" y="0" width="100%" height="100%">
      <feTurbulence type="fractalNoise" baseFrequency="0.85" numOctaves="2" seed="4" result="n"/>
      <feColorMatrix in="n" type="matrix" values="0 0 0 0 0.5  0 0 0 0 0.5  0 0 0 0 0.5  0 0 0 0.9 0"/>
    </filter>
  </defs>

  <rect width="{W}" height="{H}" fill="url(#sky)"/>
  <g>
    {stars(70)}
  </g>
  <rect width="{W}" height="{H}" fill="url(#sun)"/>
  <g stroke="#0c1315" stroke-width="2" fill="none" stroke-linecap="round" opacity="0.8">
    <path d="M1330,300 q7,-6 14,0 q7,-6 14,0"/><path d="M1372,282 q5,-4 10,0 q5,-4 10,0"/>
    <path d="M1300,326 q4,-3 8,0 q4,-3 8,0"/><path d="M1405,312 q6,-5 12,0 q6,-5 12,0"/>
  </g>
  <g filter="url(#soft)" opacity="0.7">
    <ellipse cx="760" cy="470" rx="420" ry="26" fill="#6e5a48"/>
    <ellipse cx="1300" cy="430" rx="360" ry="20" fill="#5c4c3f"/>
    <ellipse cx="1050" cy="540" rx="520" ry="18" fill="#b27a4d"/>
    <ellipse cx="300" cy="380" rx="380" ry="22" fill="#24343a"/>
  </g>

  <!-- far ridge and forest, fading into the haze -->
  <path d="{hills(612, 10, 14)}" fill="#33423f" opacity="0.85" filter="url(#haze)"/>
  <path d="{treeline(648, 5, 22, 16, 40)}" fill="#26332f" filter="url(#haze)"/>
  <rect x="0" y="560" width="{W}" height="160" fill="url(#fog)"/>

  <!-- the water tower on its rise -->
  <path d="M900,705 Q1180,655 1480,700 L1480,760 L900,760 Z" fill="#1c2520"/>
  <g transform="translate(1225,0)">
    <path d="M-52,712 L52,712 L35,386 L-35,386 Z" fill="url(#brick)"/>
    <g clip-path="url(#shaftclip)">{bricks}</g>
    <clipPath id="shaftclip"><path d="M-52,712 L52,712 L35,386 L-35,386 Z"/></clipPath>
    <rect x="-6" y="450" width="10" height="26" rx="5" fill="#0b0908"/>
    <rect x="-7" y="560" width="12" height="30" rx="6" fill="#0b0908"/>
    <rect x="-6" y="565" width="9" height="20" rx="4" fill="#ffb35c" opacity="0.55"/>
    <rect x="-16" y="668" width="30" height="44" rx="3" fill="#0d0b0a"/>
    <path d="M22,388 L28,700 M32,388 L38,700" stroke="#0f0c0b" stroke-width="2"/>
    <path d="{' '.join(f'M{22+i*0.02*30:.1f},{400+i*18} h11' for i in range(17))}" stroke="#0f0c0b" stroke-width="1.5"/>
    <rect x="-82" y="378" width="164" height="12" fill="#1e1713"/>
    <path d="M-90,372 H90 M-90,372 V390 M-60,372 V380 M-30,372 V380 M0,372 V380 M30,372 V380 M60,372 V380 M90,372 V390" stroke="#15110e" stroke-width="2.5"/>
    <rect x="-72" y="302" width="144" height="78" fill="url(#wood)"/>
    {planks}
    <rect x="-78" y="296" width="156" height="9" fill="#1a1411"/>
    <path d="M-84,300 L0,244 L84,300 Z" fill="#1f1a17"/>
    <path d="M-84,300 L0,244 L-20,300 Z" fill="#6e5038" opacity="0.55"/>
    <line x1="0" y1="246" x2="0" y2="214" stroke="#1a1411" stroke-width="3"/>
    <path d="M0,214 l16,5 l-16,5 Z" fill="#8f3b2a"/>
    <path d="M-52,712 L-35,386" stroke="url(#rim)" stroke-width="3" opacity="0.75"/>
    <path d="M-72,302 L-72,380" stroke="#ffc77c" stroke-width="2.5" opacity="0.6"/>
  </g>

  <!-- telegraph line running off to the left -->
  <g stroke="#111715" fill="none">
    <path d="M420,690 L424,560 M400,570 L446,566 M700,694 L703,590 M684,598 L720,595 M980,700 L982,610 M968,617 L996,615" stroke-width="4"/>
    <path d="M401,571 Q560,600 685,599 Q840,615 969,618 M445,567 Q580,596 719,596 Q860,612 995,616" stroke-width="1.2" opacity="0.8"/>
  </g>

  <!-- near ground and the road -->
  <path d="M-20,700 Q400,680 800,705 Q1200,730 1620,690 L1620,1000 L-20,1000 Z" fill="url(#ground)"/>
  <path d="M980,712 C940,760 840,820 700,880 C600,925 520,960 470,1000 L820,1000 C860,940 930,860 1020,790 C1060,760 1080,735 1060,712 Z" fill="url(#road)"/>
  <path d="M1000,714 C960,770 880,830 760,890 M1040,716 C1020,770 960,840 880,900" stroke="#1b1a15" stroke-width="3" opacity="0.6" fill="none"/>
  <ellipse cx="1000" cy="735" rx="420" ry="40" fill="#d9964f" opacity="0.16" filter="url(#soft)"/>
  <rect x="0" y="690" width="{W}" height="70" fill="url(#fog)" opacity="0.8"/>
  {grass(120, 720, 990, 0, 1600, "#28322a", 0.55)}

  <!-- the tank, facing left with its gun over the field -->
  <g transform="translate(905,640)">
    <ellipse cx="260" cy="238" rx="330" ry="22" fill="#050807" opacity="0.7" filter="url(#glowf)"/>
    <g filter="url(#soft)" opacity="0.35">
      <ellipse cx="560" cy="70" rx="60" ry="26" fill="#8c9a97"/>
      <ellipse cx="610" cy="20" rx="80" ry="30" fill="#7b8986"/>
    </g>
    <g transform="rotate(-2.5 150 64)">
      <rect x="-330" y="55" width="490" height="13" rx="4" fill="#1d241f"/>
      <rect x="-330" y="55" width="490" height="3" fill="#c99a62" opacity="0.55"/>
      <rect x="-345" y="50" width="40" height="23" rx="4" fill="#1a201c"/>
      <rect x="-345" y="50" width="40" height="3" fill="#e0a868" opacity="0.6"/>
      <rect x="-110" y="51" width="46" height="21" rx="6" fill="#1d241f"/>
    </g>
    <rect x="-12" y="142" width="544" height="96" rx="46" fill="#0c110f"/>
    {links}
    {wheels}
    <circle cx="6" cy="176" r="20" fill="#1d2522" stroke="#0a0f0e" stroke-width="3"/>
    <circle cx="512" cy="182" r="22" fill="#1d2522" stroke="#0a0f0e" stroke-width="3"/>
    <path d="M-22,142 L42,92 L478,88 L540,118 L540,146 L-22,146 Z" fill="url(#armour)"/>
    <path d="M-22,142 L42,92 L478,88" stroke="#e3ad6d" stroke-width="2.5" fill="none" opacity="0.7"/>
    <rect x="-30" y="138" width="580" height="12" rx="2" fill="#1f2720"/>
    <rect x="-30" y="138" width="580" height="2.5" fill="#d39e63" opacity="0.5"/>
    <rect x="300" y="112" width="70" height="24" rx="2" fill="#1a211c" stroke="#0d120f"/>
    <rect x="380" y="112" width="64" height="24" rx="2" fill="#1a211c" stroke="#0d120f"/>
    <circle cx="24" cy="120" r="7" fill="#0e1311" stroke="#3d463c"/>
    <circle cx="24" cy="120" r="14" fill="#ffd79a" opacity="0.18" filter="url(#glowf)"/>
    <circle cx="24" cy="120" r="3" fill="#ffe2b0" opacity="0.8"/>
    <path d="M150,92 L178,40 L336,28 L400,44 L446,48 L448,84 L408,92 Z" fill="url(#turret)"/>
    <path d="M150,92 L178,40 L336,28 L400,44 L446,48" stroke="#f0b778" stroke-width="2.5" fill="none" opacity="0.75"/>
    <rect x="130" y="44" width="44" height="42" rx="10" fill="#1f261f"/>
    <rect x="288" y="10" width="48" height="22" rx="7" fill="#1f2620"/>
    <rect x="288" y="10" width="48" height="3" rx="1.5" fill="#e6ad6c" opacity="0.7"/>
    <rect x="230" y="22" width="30" height="10" rx="3" fill="#1b221c"/>
    <line x1="428" y1="48" x2="470" y2="-150" stroke="#2b332d" stroke-width="2"/>
    <path d="M210,60 L380,56" stroke="#0f1411" stroke-width="2" opacity="0.7"/>
    <rect x="512" y="100" width="22" height="14" rx="3" fill="#141a16"/>
  </g>
  {grass(45, 880, 1000, 700, 1600, "#1e271d", 0.9)}

  <!-- drifting dust and embers in the warm light -->
  <g filter="url(#haze)">
    {specks(40, 700, 1500, 420, 760, "#ffd9a0")}
  </g>
  <rect width="{W}" height="{H}" fill="url(#vignette)"/>
  <rect width="{W}" height="{H}" filter="url(#grain)" opacity="0.05" style="mix-blend-mode:overlay"/>
</svg>
'''
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sandbox.svg'), 'w') as out:
    out.write(svg)
